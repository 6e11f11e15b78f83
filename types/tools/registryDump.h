// A listing of what one type library registered with the object model: its
// loaders, its version table, and every type with its property, value,
// method, result, parameter and fault rows. The text is stable (registry
// order, fixed field order) so that it can be compared line by line with a
// listing computed from the schema files.
//
// Format, one record per line, fields separated by one space:
//
//   library "<name>"
//   loader <i> "<name>" versions=<yes|no>
//   parentns <i> "<namespace>"
//   version <i> "<versionName>" wsdlNamespace=<s> versionId=<s> taskTypeName=<s>
//       serviceNamespace=<s> isLegacy=<bool> hasTwoOperationsForTaskMethods=<bool>      (one line)
//   parent <i> "<versionName>" "<parentVersionName>"
//   type <n> <KIND> "<idlName>" wsdlName=<s> version=<s> ...
//       DATA_OBJECT, FAULT: base=<ref> dynamic=<bool> functions=<ok|missing(...)>
//       ENUM:               values=<count>
//       MOREF:              base=<ref> lookup=<yes|no> dispatch=<yes|no> stubFactory=<yes|no>
//                           methodObjects=<yes|no>
//     property <i> "<name>" type=<ref> flags=<int> version=<s> privId=<s> msgIdFormat=<s>
//     value <i> "<string>"
//     method <slot> "<name>" wsdlName=<s> flags=<int> version=<s> privId=<s> subclassPrivs=<n|null>
//       result name=<s> type=<ref> flags=<int> version=<s> privId=<s>
//       param <i> "<name>" type=<ref> flags=<int> version=<s> privId=<s>
//       fault <i> <ref>
//       subclasspriv <i> "<typeName>" <s>
//     getter <slot> "<property name>"
//   error "<text>"
//
// A <s> is a string in double quotes (a quote, a backslash and bytes
// outside the printable ASCII range escaped as \" \\ \xNN) or null for a null
// pointer, so that an empty string and none differ. A <ref> names the type
// a record points to by the IDL name of the registered type
// ("qip.CopySpec", "string", "yendl.DynamicData"); null when the pointer is
// null; ?"<record name>" when no registered type has that record. Method
// flags are 1 for a task method plus 256 for an internal one. A managed
// type lists its own methods in slot order, then its own properties, then
// one getter line per own property with the property getter's slot.
// `error` lines report records that contradict the registry (a method
// object in the wrong slot, counts that differ); a faithful library has
// none.
//
// The types of a library are the registered types whose IDL name is the
// library's name or begins with it and a point, in the order the registry
// made them (the order in which the loaders registered, then each module's
// type list).
#pragma once

#include <iosfwd>
#include <string>

namespace Qor {
namespace Types {

// Writes the listing of the library whose loaders registered under `name`;
// answers the number of `error` lines written. The object model's static
// types must have been initialised.
int DumpRegistry(std::ostream& out, const std::string& name);

} // namespace Types
} // namespace Qor
