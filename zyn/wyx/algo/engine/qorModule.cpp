// The module base and the resource module: the base record, the option
// holder, the check and repair of the model before a call, and the class keys
// under which the module classes are registered with Boost.Serialization's
// extended type information, so that a dump names its module's class and a
// reader can make a module of that class again.

#include "wyx/algo/qorModule.h"

#include "kox/faults.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"

#include <boost/serialization/export.hpp>
#include <boost/serialization/extended_type_info_typeid.hpp>

#include <algorithm>
#include <limits>

// The keys are part of the dump format: readers find the module's class by
// them, so they never change with the class names.
BOOST_CLASS_EXPORT_KEY2(QorModule, "QorModule")
BOOST_CLASS_EXPORT_KEY2(QorRebalanceModule, "QorRebalanceModule")
BOOST_CLASS_EXPORT_KEY2(QorStorageIOModule, "QorStorageIOModule")

namespace {

template <class T>
const boost::serialization::extended_type_info_typeid<T>& ModuleTypeInfo()
{
   return boost::serialization::singleton<boost::serialization::extended_type_info_typeid<T>>::get_const_instance();
}

// Registers the three module classes at program start; the registry's
// singletons remove them again at exit. The resource module is a base only
// and has no key.
struct ModuleClassKeys {
   ModuleClassKeys()
   {
      ModuleTypeInfo<QorModule>();
      ModuleTypeInfo<QorRebalanceModule>();
      ModuleTypeInfo<QorStorageIOModule>();
   }
} const moduleClassKeys;

} // namespace

const char* const QorModule::_qorCallTypes[QOR_CALL_TYPE_COUNT] = {
   "proposeResActions", "proposeNonResActions", "mapVm", "sioProposeActions", "sioProposeEvacuations", "sioMapVm",
};

std::string QorModule::GetClassKey() const
{
   const boost::serialization::extended_type_info* info =
      ModuleTypeInfo<QorModule>().get_derived_extended_type_info(*this);
   if (info == nullptr || info->get_key() == nullptr) {
      return std::string();
   }
   return info->get_key();
}

QorModuleClass QorModule::FindModuleClass(const std::string& key)
{
   const boost::serialization::extended_type_info* info =
      boost::serialization::extended_type_info::find(key.c_str());
   if (info == nullptr) {
      return QOR_MODULE_CLASS_NONE;
   }
   if (info == &ModuleTypeInfo<QorRebalanceModule>()) {
      return QOR_MODULE_CLASS_REBALANCE;
   }
   if (info == &ModuleTypeInfo<QorStorageIOModule>()) {
      return QOR_MODULE_CLASS_STORAGE_IO;
   }
   if (info == &ModuleTypeInfo<QorModule>()) {
      return QOR_MODULE_CLASS_MODULE;
   }
   // A key some other part of the program registered.
   return QOR_MODULE_CLASS_NONE;
}

void QorModule::Dump(FILE* file)
{
   GetOptions()->Dump(file);
   QorDumpWrite(file, "QorModule\t%d\n", _isNwyxEnabled ? 1 : 0);
}

void QorModule::Load(FILE* file)
{
   // A module read from a dump never writes dumps of its own: the new option
   // table has no dump directory.
   Brakvel::Ref<QorOptions> options = Brakvel::MakeRef<QorOptions>();
   options->Load(file);
   SetClusterConfig(Brakvel::MakeRef<ClusterConfigInternal>(options));
   int isNwyxEnabled = 0;
   // Any int: the flag is on when not 0, as the module's other flags are.
   QorDumpReadFields(file, {QorDumpAny("QorModule::_isNwyxEnabled")}, "QorModule\t%d\n", &isNwyxEnabled);
   // The recorded flag wins over the one the options gave.
   _isNwyxEnabled = isNwyxEnabled != 0;
}

void QorModule::SetClusterConfig(const Brakvel::Ref<ClusterConfigInternal>& config)
{
   _clusterCfg = config;
   _isNwyxEnabled = FeatureState_IsOn(FeatureList.NetworkAwareWyx) &&
                    GetOptions()->GetBoolOption(QOR_OPT_NETWORK_AWARE_WYX);
}

QorDomainConfig* QorModule::GetDomainConfig() const
{
   return _spiInst != nullptr ? _spiInst->_domainConfig.GetPtr() : nullptr;
}

QorDomainStats* QorModule::GetDomainStats() const
{
   return _spiInst != nullptr ? _spiInst->_domainStats.GetPtr() : nullptr;
}

QorStatus QorModule::CheckDomain(QorDomainConfig* cfg, QorDomainStats* stats, QorFaults& faults, bool fixStats,
                                 bool fixOverhead, bool checkGroups)
{
   // A call without a configuration, or without the statistics it asks to
   // repair, has nothing sound to work on.
   QorStatus status = QOR_FAILURE_INVALID_STATE;
   if (cfg != nullptr) {
      status = cfg->CheckAndFix(fixOverhead, checkGroups, faults);
   }
   const bool configPassed = status == QOR_OK || status == QOR_EMPTY_DOMAIN;
   // The statistics are examined only when asked and the configuration
   // passed.
   const bool statsFailed = configPassed && fixStats && (stats == nullptr || !stats->CheckAndFix(this, cfg));
   if (!configPassed || statsFailed) {
      faults.AddFault(checkResource, QOR_INVALID_ID, QOR_INVALID_ID, Brakvel::MakeRef<Kox::Fault::InvalidState>());
      return QOR_FAILURE_INVALID_STATE;
   }
   return status;
}

uint32_t QorResourceModule::AllowedOverheadGrowthMB() const
{
   if (_spiInst == nullptr) {
      return 0;
   }
   // MemOverheadGrowth is at least 1, so the product stays unsigned; it is
   // formed in 64 bits so that a long poll interval read from a dump cannot
   // wrap it, and saturates at the largest 32-bit value.
   const uint64_t growthPerMinute = static_cast<uint32_t>(GetOptions()->GetIntOption(QOR_OPT_MEM_OVERHEAD_GROWTH));
   const uint64_t growth = growthPerMinute * _spiInst->_pollIntervalSec / 60;
   return static_cast<uint32_t>(std::min<uint64_t>(growth, std::numeric_limits<uint32_t>::max()));
}

namespace {

// A non-negative MB figure of a 64-bit or float computation, held at the
// largest int.
int ClampMB(double mb)
{
   if (!(mb > 0.0)) {
      return 0;
   }
   return mb >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                       : static_cast<int>(mb);
}

} // namespace

int QorResourceModule::GetOverheadGrowthMB(double rate) const
{
   const int defaultMB = ClampMB(AllowedOverheadGrowthMB());
   const QorOptions* options = GetOptions();
   const int growthMin = options->GetIntOption(QOR_OPT_MEM_OVERHEAD_GROWTH_MIN);
   const int growthCap = options->GetIntOption(QOR_OPT_MEM_OVERHEAD_GROWTH_MAX);
   if (!(rate >= 0.0) || growthMin == 0 || growthCap == 0 || _spiInst == nullptr) {
      return defaultMB;
   }
   // The options are MB per minute; the rate is KB per second (1024 / 60 =
   // 17.0666667).
   const float lo = static_cast<float>(growthMin) * 17.0666667f;
   const float hi = static_cast<float>(growthCap) * 17.0666667f;
   const float r = std::max(lo, std::min(hi, static_cast<float>(rate)));
   return ClampMB(static_cast<float>(_spiInst->_pollIntervalSec) * r / 1024.0f);
}

int QorResourceModule::GetDstOverheadLimitEnt(const QorVm& vm, const QorHost* src, const QorHost* dst,
                                              int growth) const
{
   const int64_t growthMB = growth > 0 ? growth : ClampMB(AllowedOverheadGrowthMB());
   const int64_t extra = vm.GetExtraOverheadMB(src);
   const int64_t need = static_cast<int64_t>(vm.GetOverheadMBOnHost(dst != nullptr ? dst : src)) +
                        (extra < 0 ? extra + growthMB : std::max(extra, growthMB));
   const int64_t limit = std::max<int64_t>(vm.GetOverheadLimit(), need);
   return static_cast<int>(std::min<int64_t>(limit, std::numeric_limits<int>::max()));
}
