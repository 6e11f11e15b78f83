// The registry listing of one type library (format in registryDump.h).

#include "registryDump.h"

#include "nurvo/typeRegistry.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace Qor {
namespace Types {
namespace {

using Nurvo::DataObjectType;
using Nurvo::EnumType;
using Nurvo::ManagedMethod;
using Nurvo::ManagedObjectType;
using Nurvo::Type;
using Nurvo::TypeInfo;

// Writes one library's registrations as text in a single forward pass and checks the static
// records against the registry on the way. DumpRegistry makes a Dumper, whose Library prints the
// loaders, then the version tables, then the matching types; TypeLines hands a type on to the
// printer for its class. The printers share the output stream and the error count, and a mismatch
// becomes an error line where it is found, so the listing goes on after it. Member slots are one
// running number that ManagedLines passes to Method and MethodObject.
std::string Quote(const char* text)
{
   if (text == nullptr) {
      return "null";
   }
   std::string quoted = "\"";
   for (const char* p = text; *p != '\0'; ++p) {
      // Unsigned, so that the byte 0xE9 prints as \xE9; a negative char would widen to FFFFFFE9 in
      // the format call.
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
         quoted += '\\';
         quoted += static_cast<char>(c);
      } else if (c < 0x20 || c > 0x7e) {
         // An escape takes four characters and the terminator: a tab becomes \x09.
         char escaped[8];
         std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
         quoted += escaped;
      } else {
         quoted += static_cast<char>(c);
      }
   }
   quoted += '"';
   return quoted;
}

// Goes through c_str(), so text after an embedded null byte is not printed.
std::string Quote(const std::string& text)
{
   return Quote(text.c_str());
}

const char* YesNo(bool value)
{
   return value ? "yes" : "no";
}

const char* Bool(bool value)
{
   return value ? "true" : "false";
}

// The registered type a record names, by its IDL name.
std::string Ref(const TypeInfo* record)
{
   if (record == nullptr) {
      return "null";
   }
   // The name comes from the registry, not from the record. A record the registry does not know
   // falls back to its own name behind a question mark, so it cannot pass for a registered type of
   // the same name.
   const Type* type = Nurvo::FindType(record);
   if (type == nullptr) {
      return "?" + Quote(record->name);
   }
   return Quote(type->GetName());
}

// Only a label: TypeLines picks the detail printer by dynamic_cast, so the kind printed here does
// not decide which fields follow.
const char* KindName(Type::Kind kind)
{
   switch (kind) {
   case Type::ENUM:
      return "ENUM";
   case Type::DATA_OBJECT:
      return "DATA_OBJECT";
   case Type::FAULT:
      return "FAULT";
   case Type::MOREF:
      return "MOREF";
   default:
      return "OTHER";
   }
}

// The state of one listing. It keeps a reference to the stream, which must outlive it, and Library
// is the entry point that drives the private printers.
class Dumper {
public:
   explicit Dumper(std::ostream& out) : _out(out) {}

   int Errors() const { return _errors; }

   void Library(const std::string& name)
   {
      _out << "library " << Quote(name) << '\n';
      int index = 0;
      for (const Nurvo::TypeInfoLoader* loader : Nurvo::TypeInfoLoader::GetLoaders(name)) {
         _out << "loader " << index++ << ' ' << Quote(loader->GetName())
              << " versions=" << YesNo(loader->GetVersions() != nullptr) << '\n';
      }
      // A second pass over the same loaders, so that the loader lines stand together before the
      // first version table. Loaders shown with versions=no are passed over.
      for (const Nurvo::TypeInfoLoader* loader : Nurvo::TypeInfoLoader::GetLoaders(name)) {
         if (loader->GetVersions() != nullptr) {
            Versions(*loader->GetVersions());
         }
      }
      // The point belongs to the prefix: for the library qip, qip.CopySpec matches and
      // qipx.CopySpec does not.
      const std::string prefix = name + ".";
      int number = 0;
      for (const Type* type : Nurvo::GetRegisteredTypes()) {
         const std::string typeName = type->GetName();
         if (typeName == name || typeName.compare(0, prefix.size(), prefix) == 0) {
            // The number advances only for matching types, so types of other libraries in the
            // registry do not shift it.
            TypeLines(number++, *type);
         }
      }
   }

private:
   // Writes a whole line, so a caller must have ended the line it was printing. The count kept
   // here becomes the result of DumpRegistry.
   void Error(const std::string& text)
   {
      _out << "error " << Quote(text) << '\n';
      ++_errors;
   }

   // The three arrays are bounded by their counts, not by an end row. Row numbers are array
   // indexes, so they start again at 0 for the next loader's table.
   void Versions(const Nurvo::YendlVersions& table)
   {
      for (int i = 0; i < table.numParentNs; ++i) {
         _out << "parentns " << i << ' ' << Quote(table.parentNs[i]) << '\n';
      }
      for (int i = 0; i < table.numVersions; ++i) {
         const Nurvo::VersionInfo& row = table.versionInfo[i];
         _out << "version " << i << ' ' << Quote(row.versionName) << " wsdlNamespace=" << Quote(row.wsdlNamespace)
              << " versionId=" << Quote(row.versionId) << " taskTypeName=" << Quote(row.taskTypeName)
              << " serviceNamespace=" << Quote(row.serviceNamespace) << " isLegacy=" << Bool(row.isLegacy)
              << " hasTwoOperationsForTaskMethods=" << Bool(row.hasTwoOperationsForTaskMethods) << '\n';
      }
      for (int i = 0; i < table.numParents; ++i) {
         const Nurvo::VersionParent& row = table.parents[i];
         _out << "parent " << i << ' ' << Quote(row.versionName) << ' ' << Quote(row.parentVersionName) << '\n';
      }
   }

   void TypeLines(int number, const Type& type)
   {
      // The line is left open after the version field: the branch taken below must add its own
      // fields and the newline, and must do so before it reports an error.
      _out << "type " << number << ' ' << KindName(type.GetKind()) << ' ' << Quote(type.GetName())
           << " wsdlName=" << Quote(type.GetWsdlName()) << " version=" << Quote(type.GetVersionName());
      if (const auto* data = dynamic_cast<const DataObjectType*>(&type)) {
         DataLines(*data);
      } else if (const auto* enumType = dynamic_cast<const EnumType*>(&type)) {
         EnumLines(*enumType);
      } else if (const auto* managed = dynamic_cast<const ManagedObjectType*>(&type)) {
         ManagedLines(*managed);
      } else {
         _out << '\n';
         Error(std::string(type.GetName()) + ": a type of no library kind");
      }
   }

   void DataLines(const DataObjectType& type)
   {
      const Nurvo::DataTypeInfo* record = type.GetDataTypeInfo();
      if (record == nullptr) {
         // Without a record there are no further fields; the open type line is ended first so that
         // the error stands on its own line.
         _out << '\n';
         Error(std::string(type.GetName()) + ": a data type without record");
         return;
      }
      std::string missing;
      const std::pair<const char*, bool> functions[] = {
         {"get", record->get != nullptr},         {"peek", record->peek != nullptr},
         {"set", record->set != nullptr},         {"swap", record->swap != nullptr},
         {"isset", record->isset != nullptr},     {"unset", record->unset != nullptr},
         {"factory", record->factory != nullptr}, {"arrayFactory", record->arrayFactory != nullptr},
      };
      // Collects the absent functions in the order of the array: with peek and swap null the field
      // reads functions=missing(peek,swap).
      for (const auto& function : functions) {
         if (!function.second) {
            missing += missing.empty() ? "" : ",";
            missing += function.first;
         }
      }
      _out << " base=" << Ref(record->base) << " dynamic=" << Bool(record->hasDynamicProperties)
           << " functions=" << (missing.empty() ? "ok" : "missing(" + missing + ")") << '\n';
      Properties(type.GetName(), record->properties, type.GetOwnProperties().size());
   }

   // Shared by data and managed types. The static table ends at the first row with a null name;
   // `registered` is the number of properties the registry holds for the same type, without
   // inherited ones.
   void Properties(const char* typeName, const Nurvo::PropertyTypeInfo* rows, size_t registered)
   {
      size_t count = 0;
      for (const Nurvo::PropertyTypeInfo* row = rows; row != nullptr && row->name != nullptr; ++row, ++count) {
         _out << "  property " << count << ' ' << Quote(row->name) << " type=" << Ref(row->type)
              << " flags=" << row->flags << " version=" << Quote(row->versionName) << " privId=" << Quote(row->privId)
              << " msgIdFormat=" << Quote(row->msgIdFormat) << '\n';
      }
      // The null test comes first because the next branch reads rows[count], the end row the loop
      // stopped at.
      if (rows == nullptr) {
         Error(std::string(typeName) + ": no property table");
      } else if (rows[count].flags != -1) {
         Error(std::string(typeName) + ": the property table's end row has flags other than -1");
      }
      // Checked for a null table too, which counts as 0 rows: with 3 registered properties it
      // yields two error lines.
      if (count != registered) {
         Error(std::string(typeName) + ": " + std::to_string(count) + " property rows, " +
               std::to_string(registered) + " registered properties");
      }
   }

   void EnumLines(const EnumType& type)
   {
      _out << " values=" << type.GetValueCount() << '\n';
      int index = 0;
      for (const char* value : type.GetValues()) {
         _out << "  value " << index++ << ' ' << Quote(value) << '\n';
      }
      const Nurvo::EnumTypeInfo* record = type.GetEnumTypeInfo();
      // With N registered values, entry N of the record's list must be the null that ends it;
      // anything else means the record holds more values than the registry took over.
      if (record != nullptr && record->values != nullptr && record->values[type.GetValueCount()] != nullptr) {
         Error(std::string(type.GetName()) + ": the value list does not end after the registered values");
      }
   }

   // Walks the members in slot order, methods first and then property getters. With 3 methods and
   // 2 properties the methods have slots 0 to 2, the getters 3 and 4, and the registry must count
   // 5 members.
   void ManagedLines(const ManagedObjectType& type)
   {
      const Nurvo::ManagedTypeInfo* record = type.GetManagedTypeInfo();
      if (record == nullptr) {
         _out << '\n';
         Error(std::string(type.GetName()) + ": a managed type without record");
         return;
      }
      _out << " base=" << Ref(record->base) << " lookup=" << YesNo(record->lookupPropertyIndex != nullptr)
           << " dispatch=" << YesNo(record->dispatch != nullptr) << " stubFactory=" << YesNo(record->stubFactory != nullptr)
           << " methodObjects=" << YesNo(record->methodObjects != nullptr) << '\n';
      int slot = 0;
      for (const Nurvo::MethodTypeInfo* row = record->methods; row != nullptr && row->name != nullptr;
           ++row, ++slot) {
         Method(type, slot, *row);
      }
      // Slot is not reset here: it goes on as the number of the first getter.
      const int methods = slot;
      if (static_cast<size_t>(methods) != type.GetOwnMethods().size()) {
         Error(std::string(type.GetName()) + ": " + std::to_string(methods) + " method rows, " +
               std::to_string(type.GetOwnMethods().size()) + " registered methods");
      }
      Properties(type.GetName(), record->properties, type.GetOwnProperties().size());
      // Taken by reference, since the getter's property is compared by address below; a copy would
      // never match.
      for (const Nurvo::PropertyInfo& property : type.GetOwnProperties()) {
         _out << "  getter " << slot << ' ' << Quote(property.GetName()) << '\n';
         const ManagedMethod* member = type.GetMethodObject(slot);
         if (member == nullptr || !member->IsPropertyGetter() || member->GetProperty() != &property) {
            Error(std::string(type.GetName()) + ": slot " + std::to_string(slot) + " is not the getter of " +
                  property.GetName());
         }
         // Also called after a failed check, possibly with a null member, so one bad slot can give
         // two error lines.
         MethodObject(type, slot, member);
         ++slot;
      }
      // Compares the total of both loops, so it also catches members the registry has beyond the
      // last slot visited.
      if (slot != type.GetMemberCount()) {
         Error(std::string(type.GetName()) + ": " + std::to_string(slot) + " members in the record, " +
               std::to_string(type.GetMemberCount()) + " registered");
      }
   }

   void Method(const ManagedObjectType& type, int slot, const Nurvo::MethodTypeInfo& row)
   {
      // Combines the two booleans into one number: a task method that is internal prints 257, a
      // method that is neither prints 0.
      const int flags = (row.isTask ? 1 : 0) | (row.isInternal ? 256 : 0);
      int subclassPrivs = 0;
      // Counted ahead of the rows themselves because the number belongs on the method line. A null
      // list prints null, an empty one 0.
      for (const Nurvo::SubclassPrivilegeTypeInfo* p = row.subclassPrivs; p != nullptr && p->typeName != nullptr;
           ++p) {
         ++subclassPrivs;
      }
      _out << "  method " << slot << ' ' << Quote(row.name) << " wsdlName=" << Quote(row.wsdlName)
           << " flags=" << flags << " version=" << Quote(row.versionName) << " privId=" << Quote(row.privId)
           << " subclassPrivs=" << (row.subclassPrivs == nullptr ? std::string("null") : std::to_string(subclassPrivs))
           << '\n';
      const Nurvo::ParamTypeInfo& result = row.returnValue;
      _out << "    result name=" << Quote(result.name) << " type=" << Ref(result.type) << " flags=" << result.flags
           << " version=" << Quote(result.versionName) << " privId=" << Quote(result.privId) << '\n';
      int index = 0;
      if (row.params == nullptr) {
         Error(std::string(type.GetName()) + "." + row.name + ": no parameter table");
      }
      // The end row is known by flags of -1, not by a null name as in the property table, so a
      // parameter without a name is still listed.
      for (const Nurvo::ParamTypeInfo* param = row.params; param != nullptr && param->flags != -1;
           ++param, ++index) {
         _out << "    param " << index << ' ' << Quote(param->name) << " type=" << Ref(param->type)
              << " flags=" << param->flags << " version=" << Quote(param->versionName)
              << " privId=" << Quote(param->privId) << '\n';
      }
      index = 0;
      // A method without faults needs a list holding just the closing null; a null list is an
      // error.
      if (row.faults == nullptr) {
         Error(std::string(type.GetName()) + "." + row.name + ": no fault list");
      }
      for (const TypeInfo* const* fault = row.faults; fault != nullptr && *fault != nullptr; ++fault, ++index) {
         _out << "    fault " << index << ' ' << Ref(*fault) << '\n';
      }
      index = 0;
      for (const Nurvo::SubclassPrivilegeTypeInfo* p = row.subclassPrivs; p != nullptr && p->typeName != nullptr;
           ++p, ++index) {
         _out << "    subclasspriv " << index << ' ' << Quote(p->typeName) << ' ' << Quote(p->privId) << '\n';
      }
      const ManagedMethod* member = type.GetMethodObject(slot);
      // Compared by address: `row` must be the entry in the record's own table, which is why it is
      // passed by reference down from ManagedLines.
      if (member == nullptr || member->GetRecord() != &row) {
         Error(std::string(type.GetName()) + ": slot " + std::to_string(slot) + " is not the method " + row.name);
      }
      MethodObject(type, slot, member);
   }

   // The record's method-object array holds each member in its slot.
   void MethodObject(const ManagedObjectType& type, int slot, const ManagedMethod* member)
   {
      const Nurvo::ManagedTypeInfo* record = type.GetManagedTypeInfo();
      // The array is optional, but when present it must hold the very object the registry answers
      // for the slot. The record is not tested for null, as ManagedLines returns early without
      // one.
      if (record->methodObjects != nullptr && record->methodObjects[slot] != member) {
         Error(std::string(type.GetName()) + ": method object " + std::to_string(slot) +
               " is not the registered member");
      }
   }

   std::ostream& _out;
   int _errors = 0;
};

} // namespace

// A new Dumper for each call, so the count covers this library alone. A name that matches no
// loader and no type gives just the library line and the result 0.
int DumpRegistry(std::ostream& out, const std::string& name)
{
   Dumper dumper(out);
   dumper.Library(name);
   return dumper.Errors();
}

} // namespace Types
} // namespace Qor
