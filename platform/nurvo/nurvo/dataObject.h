// Data objects of the object model: counted values with a registered type
// and properties. DataObject is the interface the object model works
// through; DynamicData the root class of the types the type libraries
// generate; MethodFault the root of faults, which are thrown inside their
// nested exception class.
#pragma once

#include "brakvel/exception.h"
#include "brakvel/object.h"
#include "nurvo/array.h"
#include "nurvo/dataObjectType.h"
#include "nurvo/diff.h"

#include <string>
#include <utility>

namespace Nurvo {

class DataObject : public Any {
public:
   // The registered type of the object's class; null while its library has
   // not been initialised.
   virtual DataObjectType* _GetDataType() const = 0;
   Type* _GetType() const override { return _GetDataType(); }

   // Diagnostic text: the type's name followed by " name=value" for every
   // property that is set (see AppendFields).
   std::string ToString() const override;
   // Appends the properties of the object's registered type, the top-most
   // parent's first. Values of properties flagged F_SECRET, and of properties
   // named password, ticket or adminPassword, are never shown: they print as
   // "<secret>". Strings print quoted, enumerations as their integers, dates
   // as their UTC microseconds, nested data objects as "name{ ... }".
   // Classes written by hand with NURVO_DECLARE_FIELDS append their fields
   // after their parent's instead.
   virtual void AppendFields(std::string& out) const;
   // The equality of the fields listed with NURVO_DEFINE_FIELDS; the caller
   // guarantees that `other` has exactly this object's class. True here.
   virtual bool IsEqualFields(const DataObject& other) const;

   // Equal when `obj` has exactly this object's class and equal fields.
   bool _IsEqual(const Any* obj, bool looseMatch) const override;

   // The root of all data-object types (the type of DynamicData), as parent
   // of classes written by hand that derive from DataObject directly.
   static DataObjectType* GetStaticType();

protected:
   DataObject() = default;
   DataObject(const DataObject&) = default;
   DataObject& operator=(const DataObject&) = default;
};

// Exact type test: true only when the object's registered type is T's.
template <class T>
bool IsExactly(const DataObject& object)
{
   DataObjectType* type = GetDoType<T>();
   return type != nullptr && object._GetDataType() == type;
}

// The root class of generated data objects. It has no properties: it takes
// no part in a derived class's comparison and adds only its own size.
class DynamicData : public DataObject {
public:
   DynamicData() = default;

   DataObjectType* _GetDataType() const override;
   size_t _GetSize(SizeFn func) const override { return func(sizeof(DynamicData)); }
   DynamicData* _Clone() const override { return new DynamicData(*this); }
   // Neutral: two objects of the same class are equal and have no
   // differences as far as this class goes.
   bool _IsEqual(const Any* obj, bool looseMatch) const override;
   void _DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const override;

   static DataObjectType* GetStaticType();

protected:
   // Generated classes copy their fields and this base part; the reference
   // count is never copied.
   DynamicData(const DynamicData&) = default;
   DynamicData& operator=(const DynamicData&) = default;
};

template <>
DataObjectType* GetDoType<DynamicData>();

class MethodFault : public DynamicData {
public:
   MethodFault() = default;

   DataObjectType* _GetDataType() const override;
   size_t _GetSize(SizeFn func) const override { return func(sizeof(MethodFault)); }
   MethodFault* _Clone() const override { return new MethodFault(*this); }

   // The thrown form of a fault: a platform exception that holds a counted
   // reference to it. Its message is the fault's diagnostic text (the fault
   // type's name, followed by the properties that are set). Each fault class
   // has a nested Exception deriving from its parent's, so a handler of a
   // base fault's exception catches the derived ones too.
   class Exception : public Brakvel::Exception {
   public:
      Exception();
      explicit Exception(Brakvel::Ref<MethodFault> fault);
      Exception(const Exception&) = default;
      Exception& operator=(const Exception&) = default;

      const Brakvel::Ref<MethodFault>& GetFault() const { return _fault; }
      // A new heap copy.
      virtual Brakvel::Exception* Clone() const { return new Exception(*this); }
      // Throws a copy typed as this class.
      [[noreturn]] virtual void Throw() const { throw Exception(*this); }

   private:
      Brakvel::Ref<MethodFault> _fault;
   };

   // A new exception of the fault's class, made from this fault (which must
   // be held by a reference).
   virtual Exception* CreateException();
   // Throws the fault's exception, made from this fault.
   [[noreturn]] virtual void Throw();

   static DataObjectType* GetStaticType();

protected:
   MethodFault(const MethodFault&) = default;
   MethodFault& operator=(const MethodFault&) = default;
};

template <>
DataObjectType* GetDoType<MethodFault>();

namespace Detail {

// The type of a class written by hand, made on first use and kept for the
// life of the process.
DataObjectType* MakeClassType(const char* name, DataObjectType* base);

} // namespace Detail

} // namespace Nurvo

// Declares, in the body of a data-object class written by hand, its type (a
// name and a parent, without properties) and the operations every data
// object has: its size is the size of its class, its copy is the copy
// constructor's, its equality is that of its fields (NURVO_DECLARE_FIELDS).
#define NURVO_DATA_OBJECT(Class, Parent)                                                          \
public:                                                                                           \
   static ::Nurvo::DataObjectType* GetStaticType()                                                \
   {                                                                                              \
      static ::Nurvo::DataObjectType* const type =                                                \
         ::Nurvo::Detail::MakeClassType(#Class, ::Nurvo::GetDoType<Parent>());                     \
      return type;                                                                                \
   }                                                                                              \
   ::Nurvo::DataObjectType* _GetDataType() const override { return GetStaticType(); }           \
   size_t _GetSize(::Nurvo::SizeFn func) const override { return func(sizeof(Class)); }          \
   Class* _Clone() const override { return new Class(*this); }                                   \
   bool _IsEqual(const ::Nurvo::Any* obj, bool looseMatch) const override                        \
   {                                                                                              \
      return ::Nurvo::DataObject::_IsEqual(obj, looseMatch);                                      \
   }

// The nested exception of a fault class, deriving from its parent's, and
// the fault's operations that make and throw it.
#define NURVO_FAULT_EXCEPTION(Class, Parent)                                                      \
public:                                                                                           \
   class Exception : public Parent::Exception {                                                   \
   public:                                                                                        \
      Exception() = default;                                                                      \
      explicit Exception(::Brakvel::Ref<Class> fault) : Parent::Exception(std::move(fault)) {}    \
      /* Made only from a Class, so the held fault is one. */                                     \
      ::Brakvel::Ref<Class> GetFault() const                                                      \
      {                                                                                           \
         return ::Brakvel::Ref<Class>(                                                            \
            static_cast<Class*>(::Nurvo::MethodFault::Exception::GetFault().GetPtr()));           \
      }                                                                                           \
      ::Brakvel::Exception* Clone() const override { return new Exception(*this); }               \
      [[noreturn]] void Throw() const override { throw Exception(*this); }                        \
   };                                                                                             \
   ::Nurvo::MethodFault::Exception* CreateException() override                                    \
   {                                                                                              \
      return new Exception(::Brakvel::RefToThis(this));                                           \
   }                                                                                              \
   [[noreturn]] void Throw() override { throw Exception(::Brakvel::RefToThis(this)); }

// Declares the type of a fault class written by hand and its exception.
#define NURVO_METHOD_FAULT(Class, Parent) \
   NURVO_DATA_OBJECT(Class, Parent)       \
   NURVO_FAULT_EXCEPTION(Class, Parent)

// Declares, in a class body, the text and equality of the class's own fields;
// NURVO_DEFINE_FIELDS (nurvo/fields.h) defines them in the source file.
#define NURVO_DECLARE_FIELDS()                                  \
public:                                                         \
   void AppendFields(std::string& out) const override;         \
   bool IsEqualFields(const ::Nurvo::DataObject& other) const override;
