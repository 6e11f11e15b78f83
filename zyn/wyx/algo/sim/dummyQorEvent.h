// Scripted events of the rules file: what changes in the simulated cluster at
// the start of a given pass, before or after that pass's refresh.
#pragma once

#include "brakvel/object.h"
#include "brakvel/optional.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdint>
#include <string>

// Carries scripted cluster changes as plain data: each subclass holds the names and values of one
// kind of change and performs nothing itself. A subclass passes its own constant of this enum to
// the DummyQorEvent base, and the two must agree, because the constant tells code holding a base
// reference which fields exist. The constructors also settle the timing: edits, removals and tags
// run before the pass's refresh, a host automation level after it, and the two state changes
// choose by the new state. Objects are held by name, so building an event looks nothing up.
enum DummyQorEventType {
   HOST_STATE_CHANGE_EVENT = 0,
   RESOURCEPOOL_EDIT_EVENT = 1,
   REM_VM_EVENT = 2,
   SET_ADV_OPTION_EVENT = 3,
   VM_EDIT_EVENT = 4,
   HOSTSET_CHANGE_EVENT = 5,
   TULK_AFFIN_EVENT = 6,
   AGENT_VM_TAG_EVENT = 7,
   VM_STATE_CHANGE_EVENT = 8,
   HOST_AUTO_LEVEL_CHANGE_EVENT = 9,
   DSSET_CHANGE_EVENT = 10,
   DATASTORE_MODEL_RECV_EVENT = 11,
   CORRELATION_EVENT = 12,
   MOVE_COST_CHANGE_EVENT = 13,
   MOVE_COST_CLEARED_EVENT = 14,
   // Equals the number of types only while the values above run from 0 without gaps; a new type
   // needs the value 15 and this one raised to 16.
   NUM_EVENTS = 15,
};

// The base of every scripted event. The keyword and line of the rules file
// are kept so that an event naming a missing object can say where it came
// from.
class DummyQorEvent : public Brakvel::ObjectImpl {
public:
   DummyQorEvent(int period, DummyQorEventType type, bool postRefreshDomain)
      : _period(period), _eventType(type), _postRefreshDomain(postRefreshDomain)
   {
   }

   int _period; // the pass it runs in
   DummyQorEventType _eventType;
   bool _postRefreshDomain; // runs after the pass's refresh
   // No constructor takes the keyword or the line, so both keep their defaults until the creator
   // of the event fills them in.
   std::string _keyword;    // first word of its line
   int _line = 0;           // line of the rules file
};

class DummyQorHostStateEvent : public DummyQorEvent {
public:
   // Standby and not connected give false and run before the refresh; other states run after it.
   // RefreshDomain leaves hosts that are not connected out of the configuration it builds, so a
   // disconnect made before it can count in the same pass.
   DummyQorHostStateEvent(int period, const std::string& hostName, ZynQorHostState newState)
      : DummyQorEvent(period, HOST_STATE_CHANGE_EVENT,
                      newState != QOR_HOST_STANDBY && newState != QOR_HOST_NOT_CONNECTED),
        hostName(hostName), newState(newState)
   {
   }
   std::string hostName;
   ZynQorHostState newState;
};

class DummyQorResPoolEditEvent : public DummyQorEvent {
public:
   DummyQorResPoolEditEvent(int period, bool create) : DummyQorEvent(period, RESOURCEPOOL_EDIT_EVENT, false), create(create) {}
   std::string name;
   std::string location;
   // Unset differs from 0: QorSimLimitBelowReservation accepts an unset limit with any
   // reservation, but reports a limit of 0 against a reservation of 1.
   Brakvel::Optional<int64_t> cpuMaxOpt;
   Brakvel::Optional<int64_t> memMaxOpt;
   // Unlike the optional limits, a number never assigned here cannot be told from a written 0.
   int32_t cpuShares = 0;
   int32_t cpuMin = 0;
   int32_t memShares = 0;
   int32_t memMin = 0;
   bool create;
};

class DummyQorRemVmEvent : public DummyQorEvent {
public:
   DummyQorRemVmEvent(int period, const std::string& vmName)
      : DummyQorEvent(period, REM_VM_EVENT, false), vmName(vmName)
   {
   }
   std::string vmName;
};

class DummyQorSetAdvOptionEvent : public DummyQorEvent {
public:
   DummyQorSetAdvOptionEvent(int period, const std::string& name, const std::string& value)
      : DummyQorEvent(period, SET_ADV_OPTION_EVENT, false), optionName(name), optionStr(value)
   {
   }
   std::string optionName;
   // Kept as unparsed text, the form SetAdvancedOption takes. MigrationThreshold with "7" can be
   // built here, though SetAdvancedOption refuses it as outside 1 to 5.
   std::string optionStr;
};

class DummyQorEditVmEvent : public DummyQorEvent {
public:
   explicit DummyQorEditVmEvent(int period) : DummyQorEvent(period, VM_EDIT_EVENT, false) {}
   std::string name;
   Brakvel::Optional<int64_t> cpuMaxOpt;
   Brakvel::Optional<int64_t> memMaxOpt;
   int32_t cpuShares = 0;
   int32_t cpuMin = 0;
   int32_t memShares = 0;
   int32_t memMin = 0;
};

class DummyQorHostsetChangeEvent : public DummyQorEvent {
public:
   DummyQorHostsetChangeEvent(int period, const std::string& vmName, const std::string& hostsetName, bool mandatory)
      : DummyQorEvent(period, HOSTSET_CHANGE_EVENT, false), vmName(vmName), hostsetName(hostsetName),
        mandatory(mandatory)
   {
   }
   std::string vmName;
   // Only the name is kept, not the host ids; GetHostset answers an undefined name with an empty
   // set.
   std::string hostsetName;
   bool mandatory;
};

class DummyTulkAffineEvent : public DummyQorEvent {
public:
   DummyTulkAffineEvent(int period, const std::string& vm1, const std::string& vm2, bool anti)
      : DummyQorEvent(period, TULK_AFFIN_EVENT, false), vmName1(vm1), vmName2(vm2), antiAffined(anti)
   {
   }
   std::string vmName1;
   std::string vmName2;
   // Both kinds of rule share one event type, so this flag alone tells them apart.
   bool antiAffined;
};

class DummyQorAgentVmTagEvent : public DummyQorEvent {
public:
   DummyQorAgentVmTagEvent(int period, const std::string& vmName, const std::string& valueStr)
      : DummyQorEvent(period, AGENT_VM_TAG_EVENT, false), vmName(vmName), valueStr(valueStr)
   {
   }
   std::string vmName;
   std::string valueStr;
};

class DummyQorVmStateEvent : public DummyQorEvent {
public:
   // Only powering off runs before the refresh. RefreshDomain starts by setting every VM that is
   // neither powered on nor hot migrating to powered off, so QOR_VM_POWERING_ON set before it
   // would be lost at once.
   DummyQorVmStateEvent(int period, const std::string& vmName, ZynQorVmState newState)
      : DummyQorEvent(period, VM_STATE_CHANGE_EVENT, newState != QOR_VM_POWERED_OFF), vmName(vmName),
        newState(newState)
   {
   }
   std::string vmName;
   ZynQorVmState newState;
};

class DummyQorHostAutoLevelEvent : public DummyQorEvent {
public:
   // RefreshDomain replaces the domain configuration with a new one, so an event run after it
   // meets the new configuration.
   DummyQorHostAutoLevelEvent(int period, const std::string& hostName, QorAutomationLevel newLevel)
      : DummyQorEvent(period, HOST_AUTO_LEVEL_CHANGE_EVENT, true), hostName(hostName), newLevel(newLevel)
   {
   }
   std::string hostName;
   QorAutomationLevel newLevel;
};

class DummyQorDatastoreSetChangeEvent : public DummyQorEvent {
public:
   DummyQorDatastoreSetChangeEvent(int period, const std::string& hostName, const std::string& dssetName)
      : DummyQorEvent(period, DSSET_CHANGE_EVENT, false), hostName(hostName), dssetName(dssetName)
   {
   }
   std::string hostName;
   std::string dssetName;
};

class DummyQorDatastoreModelEvent : public DummyQorEvent {
public:
   DummyQorDatastoreModelEvent(int period, const std::string& name, double slope, double intercept)
      : DummyQorEvent(period, DATASTORE_MODEL_RECV_EVENT, false), datastoreName(name), computedSlope(slope),
        computedIntercept(intercept)
   {
   }
   std::string datastoreName;
   double computedSlope;
   double computedIntercept;
};

class DummyCorrelationEvent : public DummyQorEvent {
public:
   DummyCorrelationEvent(int period, const std::string& name, const std::string& corrSetName)
      : DummyQorEvent(period, CORRELATION_EVENT, false), datastoreName(name), corrSetName(corrSetName)
   {
   }
   std::string datastoreName;
   std::string corrSetName;
};

class DummyQorStorageMoveCostChangeEvent : public DummyQorEvent {
public:
   DummyQorStorageMoveCostChangeEvent(int period, const std::string& setA, const std::string& setB, int cost)
      : DummyQorEvent(period, MOVE_COST_CHANGE_EVENT, false), moveCost(cost)
   {
      // The pair keeps the order given: ("a", "b") and ("b", "a") are stored differently, so a
      // reader that treats the cost as symmetric must compare both ways.
      moveCostSet[0] = setA;
      moveCostSet[1] = setB;
   }
   int moveCost;
   std::string moveCostSet[2];
};

class DummyQorStorageMoveCostClearedEvent : public DummyQorEvent {
public:
   // Carries no set names, so it cannot single out one pair's cost.
   explicit DummyQorStorageMoveCostClearedEvent(int period) : DummyQorEvent(period, MOVE_COST_CLEARED_EVENT, false) {}
};
