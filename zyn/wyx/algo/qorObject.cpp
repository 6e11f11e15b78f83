// Base classes of the model's objects (see qorObject.h): construction,
// the pool-tree links of a node, FixMin and the two dump records.
#include "wyx/algo/qorObject.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/zynQorUtil.h"

#include "nurvo/moRef.h"

// ------------------------------------------------------------------ QorObject

QorObject::QorObject(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name)
   : _id(id),
     _moRef(moRef),
     _name(name)
{
}

QorObject::QorObject(const QorObject& other)
   : Brakvel::Object(),
     Brakvel::ObjectImpl(other),
     _id(other._id),
     _moRef(other._moRef),
     _name(other._name)
{
}

QorObject::~QorObject() = default;

void QorObject::Dump(FILE* file) const
{
   const std::string moRefText = ZynQorUtil::MoRefText(_moRef);
   QorDumpWrite(file, "QorObject\t%lu\t%s\t%s\n", _id, QorDumpToken("QorObject reference", moRefText),
                QorDumpStr(_name));
}

void QorObject::Load(FILE* file)
{
   QorDumpReadFields(file, {QorDumpAny("QorObject::_id")}, "QorObject\t%lu\t", &_id);
   // The reference is a token that ends at its tab; the name is the rest of
   // the line after that one tab. A token reader that also skipped the white
   // space after the token would drop the leading blanks of a name, and for
   // a name of blanks only would take the next line for the name.
   char moRefText[256];
   QorDumpRead(file, "%255s", moRefText);
   int separator = getc(file);
   if (separator != '\t') {
      if (separator != EOF) {
         ungetc(separator, file);
      }
      throw QorException::AtFile(file, "QorObject", "expected a tab after the reference");
   }
   _moRef = ZynQorUtil::MoRefFromText(moRefText);
   _name = QorDumpReadLine(file, "QorObject name");
}

// -------------------------------------------------------------------- QorNode

QorNode::QorNode(QorId id, const Brakvel::Ref<Nurvo::MoRef>& moRef, const std::string& name,
                 QorGroup* parent)
   : QorObject(id, moRef, name),
     _parent(nullptr),
     _parentId(QOR_INVALID_ID)
{
   SetParent(parent);
}

QorNode::QorNode(const QorNode& other)
   : Brakvel::Object(),
     QorObject(other),
     _parent(other._parent),
     _parentId(other._parentId),
     _qorAlloc(other._qorAlloc)
{
}

QorNode::~QorNode() = default;

void QorNode::SetParent(QorGroup* parent)
{
   _parent = parent;
   _parentId = parent != nullptr ? parent->GetId() : QOR_INVALID_ID;
}

void QorNode::GetRoot(Brakvel::Ref<QorGroup>& root) const
{
   // Every node of the pool tree whose type is a pool is a QorGroup.
   QorGroup* node = IsGroup() ? static_cast<QorGroup*>(const_cast<QorNode*>(this)) : _parent;
   if (node != nullptr) {
      while (node->_parent != nullptr) {
         node = node->_parent;
      }
   }
   // The root may be this very node: take the count the checked way.
   root = node != nullptr ? Brakvel::RefToThis(node) : Brakvel::Ref<QorGroup>();
}

void QorNode::FixMin()
{
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_HOST_NUM; r++) {
      QorResourceAllocInfo& info = _qorAlloc._resAlloc[r];
      if (!info._limit.has_value() || *info._limit == QOR_UNLIMITED) {
         continue;
      }
      int32_t limit = *info._limit;
      int32_t reservation = info.GetReservationOr0();
      if (limit < reservation) {
         QOR_LOG(qorLogVar, QorLevel::warning,
                 "FixMin: set min of node %1 rsc %2 to its max, max %3, min %4", _name,
                 QorResourceStr(r), limit, reservation);
         info._reservation = limit;
      }
   }
}

void QorNode::Dump(FILE* file) const
{
   // A node read from a dump and not linked into a tree (a fork parent)
   // keeps the parent id it was read with.
   QorDumpWrite(file, "QorNode\t%lu\n", _parent != nullptr ? _parent->GetId() : _parentId);
   _qorAlloc.Dump(file);
   QorObject::Dump(file);
}

void QorNode::Load(FILE* file)
{
   QorDumpReadFields(file, {QorDumpAny("QorNode::_parentId")}, "QorNode\t%lu\n", &_parentId);
   _qorAlloc.Load(file);
   QorObject::Load(file);
}
