// Data objects of the managed-object model: counted values with a runtime
// type record, and the base of the management API's faults.
#pragma once

#include "brakvel/exception.h"
#include "brakvel/object.h"

#include <string>

namespace Nurvo {

// The runtime type of a data object: its name and its parent type. There is
// one record per class; two types are the same type when their records are
// the same object.
class DataObjectType {
public:
   DataObjectType(const char* name, const DataObjectType* parent) : _name(name), _parent(parent) {}
   DataObjectType(const DataObjectType&) = delete;
   DataObjectType& operator=(const DataObjectType&) = delete;

   const char* GetName() const { return _name; }
   const DataObjectType* GetParent() const { return _parent; }
   // True when this type is `other` or derives from it.
   bool IsA(const DataObjectType& other) const;

private:
   const char* _name;
   const DataObjectType* _parent;
};

// Base of all data objects. Every class declares its own type record with
// NURVO_DATA_OBJECT so that exact type tests work through GetDoType<T>().
class DataObject : public Brakvel::ObjectImpl {
public:
   static const DataObjectType& GetStaticType();
   virtual const DataObjectType& GetType() const { return GetStaticType(); }
   // "TypeName" followed by the filled fields, without addresses.
   std::string ToString() const override;
   // Appends " name=value" for every field the class fills; derived classes
   // call their parent's first.
   virtual void AppendFields(std::string& out) const;
};

// Also known under this name where the model treats values generically.
using DynamicData = DataObject;

template <class T>
const DataObjectType& GetDoType()
{
   return T::GetStaticType();
}

// Exact type test: true only when the object's class is T itself.
template <class T>
bool IsExactly(const DataObject& object)
{
   return &object.GetType() == &GetDoType<T>();
}

// Base of every fault of the management API. A fault is created empty and
// filled by its caller.
class MethodFault : public DataObject {
public:
   static const DataObjectType& GetStaticType();
   const DataObjectType& GetType() const override { return GetStaticType(); }

   // The thrown form of a fault: a platform exception that carries it.
   class Exception : public Brakvel::Exception {
   public:
      explicit Exception(Brakvel::Ref<MethodFault> fault);
      const Brakvel::Ref<MethodFault>& GetFault() const { return _fault; }

   private:
      Brakvel::Ref<MethodFault> _fault;
   };
};

} // namespace Nurvo

// Declares the type record of a data-object class in its body.
#define NURVO_DATA_OBJECT(Class, Parent)                                            \
public:                                                                             \
   static const ::Nurvo::DataObjectType& GetStaticType()                           \
   {                                                                                \
      static const ::Nurvo::DataObjectType type(#Class, &Parent::GetStaticType()); \
      return type;                                                                  \
   }                                                                                \
   const ::Nurvo::DataObjectType& GetType() const override { return GetStaticType(); }
