// A key with a value of any kind: an entry of a list of named settings.
#pragma once

#include "nurvo/dataObject.h"

#include <string>

namespace Nurvo {

class KeyAnyValue : public DynamicData {
public:
   KeyAnyValue() = default;
   KeyAnyValue(std::string key, Brakvel::Ref<Any> value) : _key(std::move(key)), _value(std::move(value)) {}

   const std::string& GetKey() const { return _key; }
   void SetKey(std::string key) { _key = std::move(key); }
   Any* GetValue() const { return _value.GetPtr(); }
   void SetValue(Brakvel::Ref<Any> value) { _value = std::move(value); }

   DataObjectType* _GetDataType() const override;
   size_t _GetSize(SizeFn func) const override;
   // The value is copied deeply.
   KeyAnyValue* _Clone() const override;
   bool _IsEqual(const Any* obj, bool looseMatch) const override;
   void _DiffProperties(const Any* obj, const String& ppath, PropertyDiffSet& diffSet) const override;

protected:
   KeyAnyValue(const KeyAnyValue& other);

private:
   friend struct KeyAnyValueAccess;
   std::string _key;
   Brakvel::Ref<Any> _value;
};

template <>
DataObjectType* GetDoType<KeyAnyValue>();

} // namespace Nurvo
