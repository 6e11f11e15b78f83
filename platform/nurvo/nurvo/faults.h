// The object model's own faults: the root of security faults, and the two
// faults it raises itself when a call or a conversion cannot be carried out.
#pragma once

#include "nurvo/dataObject.h"

#include <string>

namespace Nurvo {

struct SystemErrorAccess;
struct InvalidArgumentAccess;

namespace Fault {

// The root of faults about authentication and permissions.
class SecurityError : public MethodFault {
public:
   SecurityError() = default;
   DataObjectType* _GetDataType() const override;
   size_t _GetSize(SizeFn func) const override { return func(sizeof(SecurityError)); }
   SecurityError* _Clone() const override { return new SecurityError(*this); }
   NURVO_FAULT_EXCEPTION(SecurityError, MethodFault)

protected:
   SecurityError(const SecurityError&) = default;
};

// Something went wrong inside the object model or the platform: `reason`
// says what.
class SystemError : public MethodFault {
public:
   SystemError() = default;
   explicit SystemError(std::string reason) : _reason(std::move(reason)) {}

   const std::string& GetReason() const { return _reason; }
   void SetReason(std::string reason) { _reason = std::move(reason); }

   DataObjectType* _GetDataType() const override;
   size_t _GetSize(SizeFn func) const override;
   SystemError* _Clone() const override { return new SystemError(*this); }
   bool _IsEqual(const Any* obj, bool looseMatch) const override;
   void _DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const override;
   NURVO_FAULT_EXCEPTION(SystemError, MethodFault)

protected:
   SystemError(const SystemError&) = default;

private:
   friend struct ::Nurvo::SystemErrorAccess;
   std::string _reason;
};

// An argument or a value that the callee cannot take; `invalidProperty`
// names it and why.
class InvalidArgument : public MethodFault {
public:
   InvalidArgument() = default;
   explicit InvalidArgument(std::string invalidProperty) : _invalidProperty(std::move(invalidProperty)) {}

   const Brakvel::Optional<std::string>& GetInvalidProperty() const { return _invalidProperty; }
   void SetInvalidProperty(const Brakvel::Optional<std::string>& value) { _invalidProperty = value; }

   DataObjectType* _GetDataType() const override;
   size_t _GetSize(SizeFn func) const override;
   InvalidArgument* _Clone() const override { return new InvalidArgument(*this); }
   bool _IsEqual(const Any* obj, bool looseMatch) const override;
   void _DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const override;
   NURVO_FAULT_EXCEPTION(InvalidArgument, MethodFault)

protected:
   InvalidArgument(const InvalidArgument&) = default;

private:
   friend struct ::Nurvo::InvalidArgumentAccess;
   Brakvel::Optional<std::string> _invalidProperty;
};

// Throw the faults' exceptions.
[[noreturn]] void ThrowSystemError(const std::string& reason);
[[noreturn]] void ThrowInvalidArgument(const std::string& invalidProperty);

} // namespace Fault

template <>
DataObjectType* GetDoType<Fault::SecurityError>();
template <>
DataObjectType* GetDoType<Fault::SystemError>();
template <>
DataObjectType* GetDoType<Fault::InvalidArgument>();

} // namespace Nurvo
