// Text of the management API's resource settings.

#include "kox/resourceConfig.h"

namespace Kox {
namespace {

template <class T>
void AppendOptional(std::string& out, const char* name, const Brakvel::Optional<T>& value)
{
   if (value) {
      out += ' ';
      out += name;
      out += '=';
      out += std::to_string(*value);
   }
}

} // namespace

void SharesInfo::AppendFields(std::string& out) const
{
   out += " shares=" + std::to_string(shares) + " level=" + std::to_string(static_cast<int>(level));
}

void ResourceAllocationInfo::AppendFields(std::string& out) const
{
   AppendOptional(out, "reservation", reservation);
   AppendOptional(out, "expandableReservation", expandableReservation);
   AppendOptional(out, "limit", limit);
   AppendOptional(out, "overheadLimit", overheadLimit);
   shares.AppendFields(out);
}

void ResourceConfigSpec::AppendFields(std::string& out) const
{
   out += " cpuAllocation{";
   cpuAllocation.AppendFields(out);
   out += " } memoryAllocation{";
   memoryAllocation.AppendFields(out);
   out += " }";
}

} // namespace Kox
