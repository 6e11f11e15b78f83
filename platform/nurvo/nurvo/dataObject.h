// Data objects of the managed-object model: counted values with a runtime
// type record, and the base of the management API's faults with their thrown
// form.
#pragma once

#include "brakvel/exception.h"
#include "brakvel/object.h"

#include <string>
#include <utility>

namespace Nurvo {

// What every runtime type record has: its name. There is one record per
// type; two types are the same type when their records are the same object.
class Type {
public:
   explicit Type(const char* name) : _name(name) {}
   Type(const Type&) = delete;
   Type& operator=(const Type&) = delete;

   const char* GetName() const { return _name; }

protected:
   ~Type() = default;

private:
   const char* _name;
};

// The runtime type of a data object: its name and its parent type.
class DataObjectType : public Type {
public:
   DataObjectType(const char* name, const DataObjectType* parent) : Type(name), _parent(parent) {}

   const DataObjectType* GetParent() const { return _parent; }
   // True when this type is `other` or derives from it.
   bool IsA(const DataObjectType& other) const;

private:
   const DataObjectType* _parent;
};

// Base of all data objects. Every class declares its own type record with
// NURVO_DATA_OBJECT so that exact type tests work through GetDoType<T>().
// A class with fields declares them with NURVO_DECLARE_FIELDS and lists them
// once with NURVO_DEFINE_FIELDS (nurvo/fields.h); its text and its equality
// both come from that one list.
class DataObject : public Brakvel::ObjectImpl {
public:
   static const DataObjectType& GetStaticType();
   virtual const DataObjectType& GetType() const { return GetStaticType(); }
   // "TypeName" followed by the filled fields, without addresses.
   std::string ToString() const override;
   // Appends " name=value" for every field the class fills; derived classes
   // append their parent's first. Unset optional fields and null references
   // are left out.
   virtual void AppendFields(std::string& out) const;
   // Compares the fields with those of `other`, which the caller guarantees
   // to be of exactly the same class (AreEqualAnys checks that).
   virtual bool IsEqualFields(const DataObject& other) const;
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

// Deep equality of two values: true for two nulls, or for two objects of
// exactly the same type whose fields are equal (nested values compared the
// same way).
bool AreEqualAnys(const DataObject* a, const DataObject* b);
template <class T, class U>
bool AreEqualAnys(const Brakvel::Ref<T>& a, const Brakvel::Ref<U>& b)
{
   return AreEqualAnys(static_cast<const DataObject*>(a.GetPtr()), static_cast<const DataObject*>(b.GetPtr()));
}

// Base of every fault of the management API. A fault is created empty and
// filled by its caller.
class MethodFault : public DataObject {
public:
   static const DataObjectType& GetStaticType();
   const DataObjectType& GetType() const override { return GetStaticType(); }

   // The thrown form of a fault: a platform exception that carries it. Its
   // message is the fault's text. Each fault class has a nested Exception
   // deriving from its parent's (NURVO_METHOD_FAULT), so a handler of a base
   // fault's exception catches the derived ones too.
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

// Declares the type record of a fault class and its nested Exception, which
// derives from the parent fault's Exception and hands back the fault typed
// as its own class.
#define NURVO_METHOD_FAULT(Class, Parent)                                                      \
   NURVO_DATA_OBJECT(Class, Parent)                                                            \
   class Exception : public Parent::Exception {                                                \
   public:                                                                                     \
      explicit Exception(::Brakvel::Ref<Class> fault) : Parent::Exception(std::move(fault)) {} \
      /* Built only from a Class, so the held fault is one. */                                 \
      ::Brakvel::Ref<Class> GetFault() const                                                   \
      {                                                                                        \
         return ::Brakvel::Ref<Class>(                                                         \
            static_cast<Class*>(::Nurvo::MethodFault::Exception::GetFault().GetPtr()));        \
      }                                                                                        \
   };

// Declares, in a class body, the text and equality of the class's own fields;
// NURVO_DEFINE_FIELDS (nurvo/fields.h) defines them in the source file.
#define NURVO_DECLARE_FIELDS()                                  \
public:                                                         \
   void AppendFields(std::string& out) const override;         \
   bool IsEqualFields(const ::Nurvo::DataObject& other) const override;
