// Soft constraints of disk moves: preferences (migration cost, storage
// profile, free-space threshold, IOPS reservations, datastore tags,
// correlation) that a storage run gives up one at a time, in a fixed order,
// when it cannot find moves otherwise. A dropped constraint no longer refuses
// moves; at the end of the run it marks the recommendations that break it.
#pragma once

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <map>
#include <string>

class QorRebalDatastore;
class QorRebalanceAlgorithm;
class QorStorageIOModule;
class QorStorageIOSnapshot;

// The rank of each constraint; constraints are dropped highest rank first.
enum SoftConstraintRanks {
   SOFT_CONSTR_STOR_OVRHD_VERY_HIGH = 0,
   SOFT_CONSTR_STOR_OVRHD_HIGH = 1,
   SOFT_CONSTR_STOR_OVRHD_MEDIUM = 2,
   SOFT_CONSTR_STOR_OVRHD_TRIVIAL = 3,
   SOFT_CONSTR_STORAGE_PROFILE = 4,
   SOFT_CONSTR_SPACE_THRESH = 5,
   SOFT_CONSTR_IO_RESERV = 6,
   SOFT_CONSTR_DATASTORETAG = 7,
   SOFT_CONSTR_CORRELATION = 8,
   SOFT_CONSTR_STOR_OVRHD_INFO = 9,
   SOFT_CONSTR_NUM = 10,
};

class SoftConstraint : public Brakvel::ObjectImpl {
public:
   SoftConstraint(const std::string& name, int rank) : _name(name), _rank(rank) {}

   // True when moving the disk to the destination respects the constraint.
   virtual bool CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                                       const QorStorageIOSnapshot& snapshot) const = 0;
   // Marks the recommendation when it breaks the constraint.
   virtual void AttachWarning(const QorRebalanceAlgorithm& algo, QorRecommendation& rec) const = 0;
   virtual bool CanRemove(const QorStorageIOModule& module) const;
   // The side effect of dropping the constraint; true when it may go.
   virtual bool Remove(const QorStorageIOModule& module);

   const std::string _name;
   const int _rank;
};

// Moves whose migration cost has one level (from the source datastore's cost
// table).
class StorageOverheadConstraint : public SoftConstraint {
public:
   StorageOverheadConstraint(const std::string& name, int rank, QorStorageOverhead level)
      : SoftConstraint(name, rank), _storOvhdType(level)
   {
   }
   bool CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                               const QorStorageIOSnapshot& snapshot) const override;
   void AttachWarning(const QorRebalanceAlgorithm& algo, QorRecommendation& rec) const override;

   const QorStorageOverhead _storOvhdType;
};

class StorageOverheadVeryHigh : public StorageOverheadConstraint {
public:
   StorageOverheadVeryHigh();
};
class StorageOverheadHigh : public StorageOverheadConstraint {
public:
   StorageOverheadHigh();
};
class StorageOverheadMedium : public StorageOverheadConstraint {
public:
   StorageOverheadMedium();
};
class StorageOverheadTrivial : public StorageOverheadConstraint {
public:
   StorageOverheadTrivial();
};
class StorageOverheadInfo : public StorageOverheadConstraint {
public:
   StorageOverheadInfo();
};

class StorageProfileConstraint : public SoftConstraint {
public:
   StorageProfileConstraint();
   bool CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                               const QorStorageIOSnapshot& snapshot) const override;
   void AttachWarning(const QorRebalanceAlgorithm& algo, QorRecommendation& rec) const override;
   bool CanRemove(const QorStorageIOModule& module) const override;
};

class SpaceThresholdConstraint : public SoftConstraint {
public:
   SpaceThresholdConstraint();
   bool CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                               const QorStorageIOSnapshot& snapshot) const override;
   void AttachWarning(const QorRebalanceAlgorithm&, QorRecommendation&) const override {}
};

class IOReservationConstraint : public SoftConstraint {
public:
   IOReservationConstraint();
   bool CheckStorageConstraint(const QorRebalDatastore*, const QorDisk&, const QorStorageIOSnapshot&) const override
   {
      return true;
   }
   void AttachWarning(const QorRebalanceAlgorithm&, QorRecommendation&) const override {}
   bool CanRemove(const QorStorageIOModule& module) const override;
   bool Remove(const QorStorageIOModule& module) override;
};

class DatastoreTagConstraint : public SoftConstraint {
public:
   DatastoreTagConstraint();
   bool CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                               const QorStorageIOSnapshot& snapshot) const override;
   void AttachWarning(const QorRebalanceAlgorithm& algo, QorRecommendation& rec) const override;
   // False (with the reason in `warning`) when a move from src to dst crosses
   // a deduplication backing or shares a real thin-provisioning backing.
   static bool CheckTags(const QorRebalDatastore* src, const QorRebalDatastore* dst, QorReasonCode& warning);
};

class DatastoreCorrelationConstraint : public SoftConstraint {
public:
   DatastoreCorrelationConstraint();
   bool CheckStorageConstraint(const QorRebalDatastore* dst, const QorDisk& disk,
                               const QorStorageIOSnapshot& snapshot) const override;
   void AttachWarning(const QorRebalanceAlgorithm&, QorRecommendation&) const override {}
   bool CanRemove(const QorStorageIOModule& module) const override;
};

class SoftConstraintChecker {
public:
   typedef std::map<int, Brakvel::Ref<SoftConstraint>> ConstraintMap;

   // All ten constraints active; the next drop starts at the highest rank.
   SoftConstraintChecker();
   virtual ~SoftConstraintChecker() = default;
   SoftConstraintChecker(const SoftConstraintChecker&) = default;
   SoftConstraintChecker& operator=(const SoftConstraintChecker&) = default;

   // True when every active constraint lets the disk move to dst.
   bool CheckStorageConstraints(const QorDisk& disk, const QorRebalDatastore* dst,
                                const QorStorageIOSnapshot& snapshot) const;
   // Drops the constraint of that rank when it is active and may go.
   bool DropConstraint(const QorStorageIOModule& module, int rank);
   // Drops the next droppable constraint, walking down from the rank after
   // the last one examined; false once every rank was walked.
   bool DropConstraint(const QorStorageIOModule& module);
   // Marks the algorithm's recommendations for each dropped constraint.
   void AttachWarnings(const QorRebalanceAlgorithm& algo) const;

   bool IsActive(int rank) const { return _activeConstraints.count(rank) != 0; }
   // The active constraints, a bit per rank.
   uint32_t ActiveRanks() const;

   ConstraintMap _activeConstraints;
   ConstraintMap _inactiveConstraints;
   int _currConstraint;
};
