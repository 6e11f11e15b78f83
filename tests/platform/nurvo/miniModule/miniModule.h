// A small type library written by hand the way the generated ones are: the
// module "mini" (a data object with a property of every kind, an
// enumeration, a managed object with a parent, a task method, a legacy
// method and properties) and the module "mini.extra" (a data object derived
// from one of "mini"'s), each with its records, accessors, type list,
// loader, classes, dispatch and stubs. Both register under "mini"; the
// extra module's loader is made first, as a library's modules are.
#pragma once

#include "nurvo/array.h"
#include "nurvo/dataObject.h"
#include "nurvo/enumFuncs.h"
#include "nurvo/faults.h"
#include "nurvo/managedObject.h"
#include "nurvo/moRef.h"
#include "nurvo/stub.h"
#include "nurvo/typeRegistry.h"

#include <string>

namespace Mini {
class Spec;
class Base;
class Service;
class Agent;
namespace Extra {
class Note;
}
} // namespace Mini

// The lookups are declared before the classes, whose members' templates
// may use them.
namespace Nurvo {
template <>
DataObjectType* GetDoType<Mini::Spec>();
template <>
DataObjectType* GetDoType<Mini::Extra::Note>();
template <>
ManagedObjectType* GetMoType<Mini::Base>();
template <>
ManagedObjectType* GetMoType<Mini::Service>();
template <>
ManagedObjectType* GetMoType<Mini::Agent>();
} // namespace Nurvo

namespace Mini {

class Spec : public Nurvo::DynamicData {
public:
   enum Color : int32_t { red = 0, green = 1, blue = 2 };
   static constexpr const char* COLOR_RED = "red";
   static constexpr const char* COLOR_GREEN = "green";
   static constexpr const char* COLOR_BLUE = "blue";

   Spec() = default;
   ~Spec() override = default;

   Nurvo::DataObjectType* _GetDataType() const override;
   size_t _GetSize(Nurvo::SizeFn func) const override;
   Spec* _Clone() const override;
   bool _IsEqual(const Nurvo::Any* obj, bool looseMatch) const override;
   void _DiffProperties(const Nurvo::Any* obj, const Nurvo::String& ppath,
                        Nurvo::PropertyDiffSet& diffSet) const override;

   // The lazy array getter of `children`.
   Nurvo::DataArray<Spec>* GetChildren() { return _children.GetOrCreate(); }

   // One member per property, in table order.
   Nurvo::String _name;
   Nurvo::TypeName _typeName;
   Nurvo::PropertyPath _path;
   bool _enabled = false;
   int16_t _slot = 0;
   int32_t _count = 0;
   int64_t _size = 0;
   Color _color = red;
   Nurvo::DateTime _created;
   Brakvel::Optional<bool> _verbose;
   Brakvel::Optional<int32_t> _limit;
   Brakvel::Optional<std::string> _note;
   Brakvel::Optional<Nurvo::DateTime> _expires;
   Brakvel::Optional<Nurvo::Binary> _blob;
   Brakvel::Optional<Color> _shade;
   Brakvel::Ref<Spec> _next;
   Brakvel::Ref<Nurvo::MethodFault> _error;
   Brakvel::Ref<Nurvo::Any> _extra;
   Brakvel::Ref<Nurvo::MoRef> _owner;
   Nurvo::ArrayField<Nurvo::DataArray<Spec>> _children;
   Nurvo::ArrayField<Nurvo::Array<std::string>> _tags;
   Nurvo::ArrayField<Nurvo::Array<int32_t>> _counts;
   Nurvo::ArrayField<Nurvo::DataArray<Nurvo::MoRef>> _members;
   Nurvo::String _token;
   Brakvel::Optional<std::string> _password;

   // Property indexes of the table.
   enum Index : int {
      NAME, TYPE_NAME, PATH, ENABLED, SLOT, COUNT, SIZE, COLOR, CREATED, VERBOSE, LIMIT, NOTE, EXPIRES, BLOB,
      SHADE, NEXT, ERROR, EXTRA, OWNER, CHILDREN, TAGS, COUNTS, MEMBERS, TOKEN, PASSWORD, PROPERTY_COUNT
   };

protected:
   Spec(const Spec& other);
};

namespace Extra {

class Note : public Spec {
public:
   Note() = default;

   Nurvo::DataObjectType* _GetDataType() const override;
   size_t _GetSize(Nurvo::SizeFn func) const override;
   Note* _Clone() const override;
   bool _IsEqual(const Nurvo::Any* obj, bool looseMatch) const override;
   void _DiffProperties(const Nurvo::Any* obj, const Nurvo::String& ppath,
                        Nurvo::PropertyDiffSet& diffSet) const override;

   Nurvo::String _text;

protected:
   Note(const Note& other) = default;
};

} // namespace Extra

// The parent interface: one method and one property.
class Base : public virtual Nurvo::ManagedObject {
public:
   Nurvo::ManagedObjectType* _GetType() const override;
   virtual Nurvo::String GetLabel() = 0;
   virtual int32_t Ping(int32_t value) = 0;

   static constexpr const char* METHOD_PING = "mini.Base.ping";
};

class Service : public virtual Base {
public:
   Nurvo::ManagedObjectType* _GetType() const override;
   virtual void GetOwner(Brakvel::Ref<Nurvo::MoRef>& result) = 0;
   virtual bool IsEnabled() = 0;
   virtual void Configure(Spec* spec, const Nurvo::String& name, const Brakvel::Optional<int32_t>& limit,
                          const Brakvel::Optional<bool>& force, Spec::Color color, const Nurvo::DateTime& when,
                          Nurvo::Array<std::string>* tags, Brakvel::Ref<Spec>& result) = 0;
   // A task: the result is the reference of the task that runs it.
   virtual void Deploy(Spec* spec, Brakvel::Ref<Nurvo::MoRef>& result) = 0;
   virtual bool IsReady() = 0;
   // A member of the legacy version.
   virtual void Reset() = 0;

   static constexpr const char* METHOD_CONFIGURE = "mini.Service.configure";
   static constexpr const char* METHOD_DEPLOY = "mini.Service.deploy";
   static constexpr const char* METHOD_ISREADY = "mini.Service.isReady";
   static constexpr const char* METHOD_RESET = "mini.Service.reset";
};

class BaseStub : public virtual Base, public Nurvo::StubImpl {
public:
   BaseStub(Nurvo::MoRef* ref, Nurvo::StubAdapter* adapter, Nurvo::RequestContext* context);
   Nurvo::String GetLabel() override;
   int32_t Ping(int32_t value) override;
   void Ping(int32_t value, const Nurvo::Stub::CompletionFunctor& completion,
             Brakvel::Ref<Brakvel::System::ScheduledItem>& item);
};

class ServiceStub : public virtual Service, public BaseStub {
public:
   ServiceStub(Nurvo::MoRef* ref, Nurvo::StubAdapter* adapter, Nurvo::RequestContext* context);
   void GetOwner(Brakvel::Ref<Nurvo::MoRef>& result) override;
   bool IsEnabled() override;
   void Configure(Spec* spec, const Nurvo::String& name, const Brakvel::Optional<int32_t>& limit,
                  const Brakvel::Optional<bool>& force, Spec::Color color, const Nurvo::DateTime& when,
                  Nurvo::Array<std::string>* tags, Brakvel::Ref<Spec>& result) override;
   void Deploy(Spec* spec, Brakvel::Ref<Nurvo::MoRef>& result) override;
   void Deploy(Spec* spec, const Nurvo::Stub::CompletionFunctor& completion,
               Brakvel::Ref<Brakvel::System::ScheduledItem>& item);
   bool IsReady() override;
   void Reset() override;
   void Reset(const Nurvo::Stub::CompletionFunctor& completion, Brakvel::Ref<Brakvel::System::ScheduledItem>& item);
};

// A type without members of its own: it has no property lookup, and its
// dispatch calls nothing.
class Agent : public virtual Service {
public:
   Nurvo::ManagedObjectType* _GetType() const override;
};

class AgentStub : public virtual Agent, public ServiceStub {
public:
   AgentStub(Nurvo::MoRef* ref, Nurvo::StubAdapter* adapter, Nurvo::RequestContext* context);
};

// How often each module's type list ran.
int GetTypesCalls();
int GetExtraTypesCalls();

} // namespace Mini

extern const Nurvo::TypeInfo gMiniSpecTypeInfo;
extern const Nurvo::TypeInfo gMiniSpecColorTypeInfo;
extern const Nurvo::TypeInfo gMiniBaseTypeInfo;
extern const Nurvo::TypeInfo gMiniServiceTypeInfo;
extern const Nurvo::TypeInfo gMiniExtraNoteTypeInfo;
extern Nurvo::ManagedMethod* gMiniBaseMethodObjects[3];
extern Nurvo::ManagedMethod* gMiniServiceMethodObjects[7];
extern Nurvo::ManagedMethod* gMiniAgentMethodObjects[1];
extern const Nurvo::TypeInfo gMiniAgentTypeInfo;

namespace Nurvo {
template <>
EnumType* GetEnumType<Mini::Spec::Color>();
} // namespace Nurvo
