// The snapshot: the working hosts, VMs and pools built from one
// configuration, their lookups, the divide of entitlements down the working
// pool tree, and the star thresholds and ratings.

#include "wyx/algo/engine/qorSnapshot.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorDivideMemo.h"
#include "wyx/algo/engine/qorGoodness.h"
#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"

#include "featureStateSwitch/featureState.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <queue>
#include <utility>

namespace {

// Smallest pieces the divide hands out once the shares are served, MHz for
// CPU kinds and MB for memory kinds; and the largest.
constexpr int QOR_MIN_CHUNK_CPU = 5;
constexpr int QOR_MIN_CHUNK_MEM = 2;
constexpr int QOR_MAX_CHUNK = 50;

bool IsPredictedKind(QorEntitled::RscType kind)
{
   return kind == QorEntitled::CPU_PREDICTED || kind == QorEntitled::MEM_PREDICTED;
}

// The record of the kind of a working child (pool or VM).
QorEntitled& RecordOf(QorNode* node, QorEntitled::RscType kind)
{
   if (node->GetObjectType() == QOR_OBJECT_TYPE_GROUP) {
      return static_cast<QorRebalGroup*>(node)->_entitlements.GetEntitlement(kind);
   }
   return static_cast<QorRebalVm*>(node)->_entitlements.GetEntitlement(kind);
}

int64_t AddCapped(int64_t sum, int64_t more)
{
   return std::min<int64_t>(sum + more, QOR_UNLIMITED);
}

} // namespace

QorSnapshot::QorSnapshot()
   : _module(nullptr), _config(nullptr), _dstats(nullptr), _rootGroup(nullptr), _vmsPerHost(0.0f),
     _isPredictedEntEnabled(false)
{
   std::fill(std::begin(_totalCap), std::end(_totalCap), 0);
   std::fill(std::begin(_maxDcRatio), std::end(_maxDcRatio), 0.0f);
}

QorSnapshot::QorSnapshot(QorResourceModule* module, QorDomainConfig* config, QorDomainStats* stats)
   : _module(module), _config(config), _dstats(stats), _rscVec(module->GetResources()), _rootGroup(nullptr),
     _vmsPerHost(0.0f), _isPredictedEntEnabled(false)
{
   const QorOptions& options = *module->GetOptions();
   for (const QorResource r : _rscVec) {
      _goodnessMetric[r] = QorGetGoodnessMetric(options.GetEnumOption(QOR_OPT_GOODNESS_METRIC));
   }
   std::fill(std::begin(_totalCap), std::end(_totalCap), 0);
   std::fill(std::begin(_maxDcRatio), std::end(_maxDcRatio), 0.0f);

   // Working hosts: the hosts with statistics.
   int numHosts = 0;
   for (const Brakvel::Ref<QorHost>& host : config->_hostsWithStats) {
      _resourceProviders[host->GetId()] =
         Brakvel::Ref<QorResourceProvider>(new QorRebalHost(host.GetPtr(), module, this));
      if (host->GetHostState() != QOR_HOST_GOING_DOWN) {
         ++numHosts;
      }
   }

   const QorSpi* spi = module->GetSpi();
   const uint64_t pollSec = spi != nullptr ? spi->_pollIntervalSec : 0;
   const uint64_t growth = static_cast<uint64_t>(std::max(0, options.GetIntOption(QOR_OPT_MEM_OVERHEAD_GROWTH)));
   const int allowedGrowthMB = QorSaturate<int>(growth * pollSec / 60);

   // Working VMs.
   const bool storage = !_rscVec.empty() && _rscVec.front() == QOR_RESOURCE_SIO;
   for (const Brakvel::Ref<QorVm>& vm : config->_vms) {
      const ZynQorVmState state = vm->GetVmState();
      const bool balanced = storage || state == QOR_VM_POWERED_ON || state == QOR_VM_HOT_MIGRATING ||
                            state == QOR_VM_POWERING_ON || state == QOR_VM_SPARE ||
                            (vm->IsInactiveAgentVm() && vm->_runningOn != QOR_INVALID_ID);
      if (!balanced) {
         continue;
      }
      Brakvel::Ref<QorRebalVm> rebalVm(new QorRebalVm(vm, allowedGrowthMB));
      rebalVm->SetHealthyHosts(*config);
      _rebalVms[vm->GetId()] = rebalVm;
   }

   // Average VMs per host, for the hosts' VM-count limits.
   if (!_rscVec.empty() && _rscVec.front() == QOR_RESOURCE_CPU) {
      int numVms = 0;
      for (const Brakvel::Ref<QorVm>& vm : config->_vms) {
         const ZynQorVmState state = vm->GetVmState();
         if (state == QOR_VM_POWERED_ON || state == QOR_VM_HOT_MIGRATING || state == QOR_VM_POWERING_ON ||
             (vm->IsInactiveAgentVm() && vm->_runningOn != QOR_INVALID_ID)) {
            ++numVms;
         }
      }
      _vmsPerHost = numHosts > 0 ? static_cast<float>(numVms) / static_cast<float>(numHosts) : 0.0f;
   }

   if (!config->_resourceRoot.IsNull()) {
      _rootGroup = CreateRebalGroups(config->_resourceRoot).GetPtr();
   }

   _isPredictedEntEnabled = FeatureState_IsOn(FeatureList.ProactiveWyx) && config->_proactiveWyxEnabled;
}

QorSnapshot::~QorSnapshot() = default;

StorageMoveStats QorSnapshot::GetMoveStats(const QorResourceConsumerInfo*, QorId) const
{
   return StorageMoveStats();
}

QorDiskMoveOption QorSnapshot::GetDiskMoveOption(const QorResourceConsumerInfo*) const
{
   return InvalidMoveOption;
}

// The walks of the pool tree below keep stacks of their own rather than
// recursing: a tree read from a dump or a resources file may be thousands of
// levels deep. Each visits pools in the order the recursive walk did: a
// pool's children in id order, each subtree before the next sibling.

Brakvel::Ref<QorRebalGroup> QorSnapshot::CreateRebalGroups(const Brakvel::Ref<QorGroup>& pool)
{
   struct Frame {
      QorGroup* pool;
      QorRebalGroup* group;
      QorIdSet<QorNode>::const_iterator next; // the next child to visit
   };
   Brakvel::Ref<QorRebalGroup> root(new QorRebalGroup(pool));
   _rebalGroups[pool->GetId()] = root;
   std::vector<Frame> stack;
   stack.push_back({pool.GetPtr(), root.GetPtr(), pool->_children.begin()});
   while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.pool->_children.end()) {
         stack.pop_back();
         continue;
      }
      const Brakvel::Ref<QorNode>& child = *top.next++;
      if (child->IsGroup()) {
         const Brakvel::Ref<QorGroup> childPool = Brakvel::Narrow<QorGroup>(child);
         if (!childPool.IsNull()) {
            // The working children are an id-ordered set: adding the pool
            // before its subtree is built gives the same set.
            Brakvel::Ref<QorRebalGroup> group(new QorRebalGroup(childPool));
            _rebalGroups[childPool->GetId()] = group;
            top.group->AddChild(group);
            stack.push_back({childPool.GetPtr(), group.GetPtr(), childPool->_children.begin()});
         }
      } else {
         // VMs without a working copy stay out of the working tree.
         const auto it = _rebalVms.find(child->GetId());
         if (it != _rebalVms.end()) {
            top.group->AddChild(it->second);
         }
      }
   }
   return root;
}

QorRebalVm* QorSnapshot::FindRebalVm(QorId id) const
{
   const auto it = _rebalVms.find(id);
   return it == _rebalVms.end() ? nullptr : it->second.GetPtr();
}

QorResourceProvider* QorSnapshot::FindResourceProvider(QorId id) const
{
   const auto it = _resourceProviders.find(id);
   return it == _resourceProviders.end() ? nullptr : it->second.GetPtr();
}

void QorSnapshot::GetAllTargetHostIds(QorHostSet& hosts) const
{
   for (const auto& entry : _resourceProviders) {
      const ZynQorHostState state = entry.second->_state;
      if (state == QOR_HOST_OK || state == QOR_HOST_STANDBY || state == QOR_HOST_EXIT_STANDBY) {
         hosts.AddHostId(entry.first);
      }
   }
}

void QorSnapshot::GetAllHostIds(ZynQorHostState state, QorHostSet& hosts) const
{
   for (const auto& entry : _resourceProviders) {
      if (state == QOR_NUM_VALID_HOST_STATES || entry.second->_state == state) {
         hosts.AddHostId(entry.first);
      }
   }
}

int64_t QorSnapshot::GetRelevantCapacity(ZynQorHostState state, QorResource rsc) const
{
   int64_t sum = 0;
   for (const auto& entry : _resourceProviders) {
      if (entry.second->_state == state) {
         sum += entry.second->_capacity[rsc];
      }
   }
   return sum;
}

int QorSnapshot::GetNumRecsWithReason(QorReasonCode reason) const
{
   return static_cast<int>(std::count_if(_recList.begin(), _recList.end(),
                                         [reason](const Brakvel::Ref<QorRecommendation>& rec) {
                                            return rec->_reason == reason;
                                         }));
}

void QorSnapshot::PopulateRebalHosts()
{
   for (const auto& entry : _rebalVms) {
      QorRebalVm* vm = entry.second.GetPtr();
      const QorId hostId = vm->GetHostId();
      if (hostId == QOR_INVALID_ID) {
         continue;
      }
      QorResourceProvider* provider = FindResourceProvider(hostId);
      const bool stopped = (vm->_state == QOR_VM_POWERED_OFF || vm->_state == QOR_VM_SUSPENDED) && !vm->IsAgentVm();
      if (provider == nullptr && stopped) {
         // A stopped VM whose host is gone (a storage snapshot holds it for
         // its disks) takes no place on any host: nothing is amiss.
         continue;
      }
      if (provider == nullptr) {
         // The host has no statistics, so it has no working copy: the VM
         // stays in the snapshot but takes no place on any host.
         QOR_LOG(qorLogVar, QorLevel::error, "PopulateRebalHosts: VM %1 runs on host %2 without statistics; not placed",
                 vm->GetName(), hostId);
         continue;
      }
      provider->AddResourceConsumer(vm, false, true);
   }
}

void QorSnapshot::GetVmEntitlements(QorId vmId, QorResource rsc, float& staticEnt, float& dynamicEnt,
                                    float& usage) const
{
   staticEnt = 0.0f;
   dynamicEnt = 0.0f;
   usage = 0.0f;
   const QorRebalVm* vm = FindRebalVm(vmId);
   if (vm == nullptr) {
      return;
   }
   if (rsc == QOR_RESOURCE_CPU) {
      staticEnt = static_cast<float>(vm->GetEntitledResource(QorEntitled::CPU_BASE));
      dynamicEnt = static_cast<float>(vm->GetEntitledResource(QorEntitled::CPU_MHZ));
      usage = static_cast<float>(vm->_runMhz);
   } else if (rsc == QOR_RESOURCE_MEM) {
      staticEnt = static_cast<float>(vm->GetEntitledResource(QorEntitled::MEM_BASE));
      dynamicEnt = static_cast<float>(vm->GetEntitledResource(QorEntitled::MEM_MB));
      usage = static_cast<float>(static_cast<int64_t>(vm->GetCurrentMB()) - vm->GetZeroSharedMB());
   }
}

int QorSnapshot::GetRootEntitlement(QorEntitled::RscType kind) const
{
   return _rootGroup == nullptr ? 0 : _rootGroup->_entitlements.GetEntitlement(kind)._entitled;
}

int QorSnapshot::AggregateRootEntitlement(QorEntitled::RscType kind)
{
   if (_rootGroup == nullptr) {
      return 0;
   }
   QorEntitled& record = _rootGroup->_entitlements.GetEntitlement(kind);
   record.AggregateChildren(*_rootGroup, kind);
   return record._entitled;
}

float QorSnapshot::GetRawThreshold(int rating) const
{
   const QorOptions& options = *_module->GetOptions();
   if (rating == 0) {
      return static_cast<float>(options.GetIntOption(QOR_OPT_MIN_IMBALANCE)) / 1000.0f;
   }
   return static_cast<float>(options.GetIntOption(QOR_OPT_GOODNESS_PER_STAR)) / 1000.0f * static_cast<float>(rating);
}

float QorSnapshot::GetGoodnessThreshold(int rating) const
{
   if (_rscVec.empty() || _rscVec.front() == QOR_RESOURCE_SIO) {
      return 0.0f;
   }
   const Brakvel::Ref<QorGoodnessMetric>& metric = _goodnessMetric[QOR_RESOURCE_CPU];
   const float raw = GetRawThreshold(rating);
   return metric.IsNull() ? raw : metric->TranslateThreshold(raw);
}

int QorSnapshot::GetStarRating(float goodness) const
{
   float thresholds[4];
   for (int rating = 0; rating <= 3; ++rating) {
      thresholds[rating] = GetGoodnessThreshold(rating);
   }
   return QorStarRating(goodness, thresholds);
}

// Every pool after all the pools below it.
void QorSnapshot::AggregateEntitlement(QorRebalGroup* pool, QorEntitled::RscType kind)
{
   std::vector<std::pair<QorRebalGroup*, QorIdSet<QorNode>::const_iterator>> stack;
   stack.emplace_back(pool, pool->_rebalChildren.begin());
   while (!stack.empty()) {
      QorRebalGroup* top = stack.back().first;
      auto& next = stack.back().second;
      if (next == top->_rebalChildren.end()) {
         top->_entitlements.GetEntitlement(kind).AggregateChildren(*top, kind);
         stack.pop_back();
         continue;
      }
      const Brakvel::Ref<QorNode>& child = *next++;
      if (child->GetObjectType() == QOR_OBJECT_TYPE_GROUP) {
         QorRebalGroup* group = static_cast<QorRebalGroup*>(child.GetPtr());
         stack.emplace_back(group, group->_rebalChildren.begin());
      }
   }
}

void QorSnapshot::SetupRootCapacity(QorEntitled::RscType kind)
{
   if (_rootGroup == nullptr) {
      return;
   }
   QorEntitled& record = _rootGroup->_entitlements.GetEntitlement(kind);
   auto capped = [&record](int64_t capacity) {
      return static_cast<int>(std::min<int64_t>(record._max, capacity));
   };
   switch (kind) {
   case QorEntitled::CPU_MAX:
   case QorEntitled::MEM_MAX:
      record._entitled = QOR_UNLIMITED;
      break;
   case QorEntitled::CPU_BASE:
   case QorEntitled::CPU_MHZ:
   case QorEntitled::CPU_PREDICTED:
      record._entitled = capped(_totalCap[QOR_RESOURCE_CPU]);
      break;
   case QorEntitled::MEM_MIN_LIMIT:
   case QorEntitled::MEM_BASE:
   case QorEntitled::MEM_MB:
   case QorEntitled::MEM_PREDICTED:
      record._entitled = capped(_totalCap[QOR_RESOURCE_MEM]);
      break;
   default:
      // CPU_MIN and MEM_MIN keep their aggregated value.
      break;
   }
}

// Every pool's entitlement is divided among its children before the pools
// below it divide theirs; a VM's predicted entitlement is checked when the
// walk passes it, in the order of its pool's children.
void QorSnapshot::DivvyEntitlement(QorRebalGroup* pool, QorEntitled::RscType kind)
{
   if (IsPredictedKind(kind) && !_isPredictedEntEnabled) {
      return;
   }
   const bool proactive = FeatureState_IsOn(FeatureList.ProactiveWyx);
   std::vector<std::pair<QorRebalGroup*, QorIdSet<QorNode>::const_iterator>> stack;
   DivvyPool(pool, kind);
   stack.emplace_back(pool, pool->_rebalChildren.begin());
   while (!stack.empty()) {
      QorRebalGroup* top = stack.back().first;
      auto& next = stack.back().second;
      if (next == top->_rebalChildren.end()) {
         stack.pop_back();
         continue;
      }
      const Brakvel::Ref<QorNode>& child = *next++;
      if (child->GetObjectType() == QOR_OBJECT_TYPE_GROUP) {
         QorRebalGroup* group = static_cast<QorRebalGroup*>(child.GetPtr());
         DivvyPool(group, kind);
         stack.emplace_back(group, group->_rebalChildren.begin());
      } else if (proactive) {
         CheckPredictedEntitlement(*static_cast<const QorRebalVm*>(child.GetPtr()), kind);
      }
   }
}

void QorSnapshot::DivvyPool(QorRebalGroup* pool, QorEntitled::RscType kind)
{
   const QorEntitled& record = pool->_entitlements.GetEntitlement(kind);
   if (record._entitled == QOR_UNLIMITED) {
      for (const Brakvel::Ref<QorNode>& child : pool->_rebalChildren) {
         QorEntitled& childRecord = RecordOf(child.GetPtr(), kind);
         childRecord._entitled = childRecord._max;
      }
   } else {
      DivvyFiniteResourceInt(pool, kind);
   }
}

bool QorSnapshot::DivvyShortcut(const std::vector<QorEntitled*>& children, int childDemand, int extra) const
{
   if (children.empty()) {
      return true;
   }
   if (children.size() == 1) {
      // A pool holding less than its children already have hands out
      // nothing, rather than taking entitlement away.
      children.front()->AddEntitlement(std::max(0, std::min(childDemand, extra)));
      return true;
   }
   if (extra >= childDemand) {
      for (QorEntitled* child : children) {
         child->AddEntitlement(child->_max - child->_entitled);
      }
      return true;
   }
   return false;
}

void QorSnapshot::DivvyFiniteResourceInt(QorRebalGroup* pool, QorEntitled::RscType kind)
{
   std::vector<QorEntitled*> children;
   children.reserve(pool->_rebalChildren.size());
   int64_t totalShares = 0;
   int64_t childDemand = 0;
   int64_t childEntitled = 0;
   for (const Brakvel::Ref<QorNode>& child : pool->_rebalChildren) {
      QorEntitled& record = RecordOf(child.GetPtr(), kind);
      children.push_back(&record);
      totalShares += record._shares;
      childDemand = AddCapped(childDemand, static_cast<int64_t>(record._max) - record._entitled);
      childEntitled += record._entitled;
   }
   pool->_childrenSharesSum[QorEntitled::GetResource(kind)] = QorSaturate<int>(totalShares);
   pool->_childrenMinSum[kind] = QorSaturate<int>(childEntitled);
   const int64_t extra64 = pool->_entitlements.GetEntitlement(kind)._entitled - childEntitled;
   const int extra = QorSaturate<int>(extra64);
   const int minChunk = kind <= QorEntitled::CPU_LAST ? QOR_MIN_CHUNK_CPU : QOR_MIN_CHUNK_MEM;
   // The long way serves the chunk loop over copies of the records, as
   // many steps as the extra has chunks: for a sample of the pools of a
   // large tree, where checking every pool of every divide made a deep
   // chain of pools run many times slower than the divide itself.
   if (QOR_CHECKING_BUILD && _divvyShortcutsChecked.Next(_rebalGroups.size())) {
      std::vector<QorTaxedEntitlement> before = CopyRecords(children, kind);
      if (DivvyShortcut(children, static_cast<int>(childDemand), extra)) {
         CheckDivvyShortcut(children, std::move(before), kind, minChunk, extra, totalShares);
         return;
      }
   } else if (DivvyShortcut(children, static_cast<int>(childDemand), extra)) {
      return;
   }

   int64_t remaining = SharesPass(children, kind, extra, totalShares);

   // A long loop over the very same records and amount as one the module
   // ran before ends where that one ended.
   if (_divideMemo != nullptr && QorDivideMemo::IsWorthRemembering(children.size(), remaining)) {
      std::vector<uint32_t> key = QorDivideMemo::MakeKey(children, kind, minChunk, remaining);
      if constexpr (QOR_CHECKING_BUILD) {
         const std::vector<QorTaxedEntitlement> before = CopyRecords(children, kind);
         if (_divideMemo->Recall(key, children)) {
            CheckRecalledDivide(children, before, kind, minChunk, remaining);
            return;
         }
      } else if (_divideMemo->Recall(key, children)) {
         return;
      }
      ServeChunks(children, kind, minChunk, remaining);
      _divideMemo->Remember(std::move(key), children);
      return;
   }
   ServeChunks(children, kind, minChunk, remaining);
}

int64_t QorSnapshot::SharesPass(const std::vector<QorEntitled*>& children, QorEntitled::RscType kind, int extra,
                                int64_t totalShares)
{
   // Every child first gets up to its share of the extra.
   int64_t remaining = extra;
   if (!QorEntitled::IsTaxed(kind)) {
      const int64_t count = static_cast<int64_t>(children.size());
      for (QorEntitled* child : children) {
         const int64_t share = totalShares != 0 ? static_cast<int64_t>(child->_shares) * extra / totalShares
                                                : extra / count;
         const int64_t delta = std::min<int64_t>(child->_max, share) - child->_entitled;
         if (delta > 0) {
            child->AddEntitlement(static_cast<int>(delta));
            remaining = std::max<int64_t>(0, remaining - delta);
         }
      }
   }
   return remaining;
}

std::vector<QorTaxedEntitlement> QorSnapshot::CopyRecords(const std::vector<QorEntitled*>& children,
                                                          QorEntitled::RscType kind)
{
   std::vector<QorTaxedEntitlement> copies(children.size());
   for (size_t i = 0; i < children.size(); ++i) {
      static_cast<QorEntitled&>(copies[i]) = *children[i];
      // Only a taxed kind's record has (and its ratio reads) the taxed fields.
      if (QorEntitled::IsTaxed(kind)) {
         const auto& taxed = static_cast<const QorTaxedEntitlement&>(*children[i]);
         copies[i]._active = taxed._active;
         copies[i]._idleCost = taxed._idleCost;
      }
   }
   return copies;
}

// Stops the checking build when a shortcut's entitlements of the children
// differ from those the long way gave their copies.
static void CheckEntitlements(const char* what, const std::vector<QorEntitled*>& children,
                              const std::vector<QorEntitled*>& longWay)
{
   std::vector<int> kept;
   std::vector<int> full;
   for (size_t i = 0; i < children.size(); ++i) {
      kept.push_back(children[i]->_entitled);
      full.push_back(longWay[i]->_entitled);
   }
   QorCheckShortcutEach(what, kept, full);
}

void QorSnapshot::CheckRecalledDivide(const std::vector<QorEntitled*>& children,
                                      std::vector<QorTaxedEntitlement> before, QorEntitled::RscType kind, int minChunk,
                                      int64_t remaining)
{
   std::vector<QorEntitled*> records;
   for (QorTaxedEntitlement& record : before) {
      records.push_back(&record);
   }
   ServeChunks(records, kind, minChunk, remaining);
   CheckEntitlements("divide memo: entitlement of the child", children, records);
}

void QorSnapshot::CheckDivvyShortcut(const std::vector<QorEntitled*>& children,
                                     std::vector<QorTaxedEntitlement> before, QorEntitled::RscType kind, int minChunk,
                                     int extra, int64_t totalShares)
{
   // A demand capped on the way (children without a maximum) is the
   // shortcut's own rule: the long way would divide the extra by shares.
   int64_t exactDemand = 0;
   int64_t cappedDemand = 0;
   std::vector<QorEntitled*> records;
   for (QorTaxedEntitlement& record : before) {
      records.push_back(&record);
      exactDemand += static_cast<int64_t>(record._max) - record._entitled;
      cappedDemand = AddCapped(cappedDemand, static_cast<int64_t>(record._max) - record._entitled);
   }
   if (exactDemand != cappedDemand) {
      return;
   }
   ServeChunks(records, kind, minChunk, SharesPass(records, kind, extra, totalShares));
   CheckEntitlements("divide shortcut: entitlement of the child", children, records);
}

namespace {

// The ratios one record will have after its next full chunks, computed
// ahead in a block: a record served full chunks in a row (the common case
// while much is left) then needs no division on the queue's path. Each
// value is the record's own Ratio at that entitlement, so the queue sees
// exactly what it would see computing it after each chunk.
class RatiosAhead {
public:
   explicit RatiosAhead(size_t records) : _records(records), _ahead(records) {}

   // The ratio of the record after a full chunk that brought it to its
   // current entitlement.
   float AfterFullChunk(size_t index, const QorEntitled& record, QorEntitled::RscType kind)
   {
      Ahead& ahead = _ahead[index];
      if (ahead.next < ahead.end && ahead.entitledAtNext == record._entitled) {
         ahead.entitledAtNext += QOR_MAX_CHUNK;
         return _ratios[index * kLongest + static_cast<size_t>(ahead.next++)];
      }
      // Start again from here: a record first computes a few values, and
      // more each time it keeps being served full chunks.
      if (_ratios == nullptr) {
         _ratios.reset(new float[_records * kLongest]);
      }
      float* ratios = &_ratios[index * kLongest];
      const int64_t room = (static_cast<int64_t>(record._max) - record._entitled) / QOR_MAX_CHUNK + 1;
      ahead.size = std::min(kLongest, ahead.size * 2);
      ahead.end = static_cast<int>(std::min<int64_t>(ahead.size, room));
      int entitled = record._entitled;
      for (int k = 0; k < ahead.end; ++k, entitled += QOR_MAX_CHUNK) {
         ratios[k] = record.RatioAt(kind, entitled);
      }
      ahead.next = 1;
      ahead.entitledAtNext = static_cast<int64_t>(record._entitled) + QOR_MAX_CHUNK;
      return ratios[0];
   }

private:
   static constexpr int kLongest = 64;
   struct Ahead {
      int64_t entitledAtNext = 0;
      int next = 0;
      int end = 0;
      int size = 2;
   };
   size_t _records;
   std::vector<Ahead> _ahead;
   std::unique_ptr<float[]> _ratios; // kLongest per record, made at the first use
};

} // namespace

void QorSnapshot::ServeChunks(const std::vector<QorEntitled*>& children, QorEntitled::RscType kind, int minChunk,
                              int64_t remaining)
{
   // The record furthest behind its shares is served first. A record's
   // ratio changes only when it is served, which happens while it is out of
   // the queue, so each entry carries the ratio computed when it was
   // pushed: the queue compares exactly what comparing the records would,
   // without a division per comparison. Among equal ratios the queue's own
   // order decides, so its operations stay exactly these pushes and pops.
   // An entry is the ratio's bits above the child's index in one word: it
   // is built in a register and moves as one word (an entry of two fields
   // stored one by one and read back whole stalls on every push and pop).
   // The queue compares the ratios as floats.
   auto entry = [](float ratio, uint32_t index) {
      uint32_t bits = 0;
      std::memcpy(&bits, &ratio, sizeof bits);
      return static_cast<uint64_t>(bits) << 32 | index;
   };
   auto ratioOf = [](uint64_t queued) {
      const uint32_t bits = static_cast<uint32_t>(queued >> 32);
      float ratio = 0.0f;
      std::memcpy(&ratio, &bits, sizeof ratio);
      return ratio;
   };
   auto lessServed = [ratioOf](uint64_t a, uint64_t b) { return ratioOf(a) < ratioOf(b); };
   std::vector<uint64_t> storage;
   storage.reserve(children.size());
   std::priority_queue<uint64_t, std::vector<uint64_t>, decltype(lessServed)> queue(lessServed, std::move(storage));
   for (uint32_t i = 0; i < children.size(); ++i) {
      queue.push(entry(children[i]->Ratio(kind), i));
   }
   RatiosAhead ahead(children.size());
   while (remaining > 0 && !queue.empty()) {
      const int64_t chunk = std::min<int64_t>(QOR_MAX_CHUNK, std::max<int64_t>(minChunk, remaining / 100));
      const uint32_t index = static_cast<uint32_t>(queue.top());
      QorEntitled* record = children[index];
      if constexpr (QOR_CHECKING_BUILD) {
         QorCheckShortcutReal("chunk loop: ratio a queued record was pushed with", ratioOf(queue.top()),
                              record->Ratio(kind));
      }
      queue.pop();
      const int64_t give =
         std::min({static_cast<int64_t>(record->_max) - record->_entitled, remaining, chunk});
      if (give <= 0) {
         continue;
      }
      record->AddEntitlement(static_cast<int>(give));
      remaining = std::max<int64_t>(0, remaining - give);
      if (record->_entitled < record->_max) {
         const float ratio =
            give == QOR_MAX_CHUNK ? ahead.AfterFullChunk(index, *record, kind) : record->Ratio(kind);
         if constexpr (QOR_CHECKING_BUILD) {
            QorCheckShortcutReal("chunk loop: ratio computed ahead", ratio, record->Ratio(kind));
         }
         queue.push(entry(ratio, index));
      }
   }
}

void QorSnapshot::CheckPredictedEntitlement(const QorRebalVm& vm, QorEntitled::RscType kind)
{
   if (!IsPredictedKind(kind) || !_isPredictedEntEnabled) {
      return;
   }
   const QorEntitled::RscType current = kind == QorEntitled::CPU_PREDICTED ? QorEntitled::CPU_MHZ : QorEntitled::MEM_MB;
   if (vm.GetEntitledResource(kind) < vm.GetEntitledResource(current)) {
      _isPredictedEntEnabled = false;
   }
}

void QorSnapshot::InitFreeResourceRatio(QorResource rsc, const std::map<QorId, std::pair<float, int64_t>>& hosts)
{
   FreeResourceRatio* metric = dynamic_cast<FreeResourceRatio*>(_goodnessMetric[rsc].GetPtr());
   if (metric == nullptr) {
      return;
   }
   int64_t largest = 0;
   for (const auto& entry : hosts) {
      largest = std::max(largest, entry.second.second);
   }
   metric->_num = static_cast<int>(hosts.size());
   metric->_hostMap.clear();
   for (const auto& entry : hosts) {
      const float share = largest > 0 ? static_cast<float>(entry.second.second) / static_cast<float>(largest) : 0.0f;
      metric->_hostMap[entry.first] = std::make_pair(entry.second.first, share);
   }
   metric->_isGoodnessValid = true;
}
