// Base classes of the model's objects: QorObject (every object with an id:
// host, VM, pool, datastore, the engine's consumers and providers) and
// QorNode (every member of the resource-pool tree: VM and pool), the id order
// of the model's sets, and the id-ordered set type the engine walks.
#pragma once

#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"
#include "nurvo/moRef.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>

class QorObject : public Brakvel::ObjectImpl {
public:
   QorObject(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name);
   // Copies the id and the name and shares the reference; the copy has its
   // own count.
   QorObject(const QorObject& other);
   ~QorObject() override;

   virtual QorId GetId() const { return _id; }
   virtual QorObjectType GetObjectType() const = 0;
   // "QorObject\t%lu\t%s\t%s\n": id, the reference's text or "NULL_MOREF",
   // the name or "EMPTY_STRING". Derived classes write their own records
   // first and end with their base's.
   virtual void Dump(FILE* file) const;
   // Reads the record above: id, the reference as a token, the name as the
   // rest of the line. Raises QorException when it does not read.
   virtual void Load(FILE* file);
   virtual const std::string& GetName() const { return _name; }

   bool IsGroup() const { return GetObjectType() == QOR_OBJECT_TYPE_GROUP; }
   bool IsVm() const { return GetObjectType() == QOR_OBJECT_TYPE_VM; }

   QorId _id;
   Brakvel::Ref<Nurvo::MoRef> _moRef; // may be null
   std::string _name;
};

// The order of every id-ordered set of the model: by GetId as unsigned
// 64-bit numbers, never by address.
struct QorObjectSmaller {
   bool operator()(const QorObject* a, const QorObject* b) const { return a->GetId() < b->GetId(); }
   template <class T, class U>
   bool operator()(const Brakvel::Ref<T>& a, const Brakvel::Ref<U>& b) const
   {
      return a->GetId() < b->GetId();
   }
};

// The one id-ordered container of counted model objects (hosts, VMs, pools,
// datastores, a pool's children): walking it visits ascending ids.
template <class T>
using QorIdSet = std::set<Brakvel::Ref<T>, QorObjectSmaller>;

// Counted objects by id (the configuration's id map).
template <class T>
using QorIdMap = std::map<QorId, Brakvel::Ref<T>>;

class QorNode : public QorObject {
public:
   // The default allocation; parent `parent` (may be null).
   QorNode(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name,
           QorGroup* parent);
   // Copies the object part, the parent pointer and id, and the allocation.
   QorNode(const QorNode& other);
   ~QorNode() override;

   // Share scale of the resource: a VM's vCPUs / memory MB, a pool's 4 /
   // 16384.
   virtual int GetShareScale(QorResource rsc) const = 0;
   // The reservation the node takes from its parent.
   virtual int GetUsedMin(QorResource rsc) const = 0;

   // Sets the parent pointer and the parent id (QOR_INVALID_ID for null).
   void SetParent(QorGroup* parent);
   QorGroup* GetParent() const { return _parent; }
   QorId GetParentId() const { return _parentId; }

   // The topmost pool above the node (a pool's chain starts at itself, any
   // other node's at its parent); null for a parentless node that is not a
   // pool.
   void GetRoot(Brakvel::Ref<QorGroup>& root) const;

   // For cpu and memory: a set limit other than 100000000 that is below the
   // reservation becomes the reservation (logged at warning level).
   void FixMin();

   // "QorNode\t%lu\n" (the parent's id, or the held parent id when there is
   // no parent pointer), the QorAlloc records, the QorObject
   // record. Load leaves _parent null: the configuration reattaches nodes by
   // _parentId.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;

   QorGroup* _parent; // not owned: the configuration keeps every pool alive
   QorId _parentId;
   QorAlloc _qorAlloc;
};
