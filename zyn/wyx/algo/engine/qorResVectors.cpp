// Resource vectors for network-aware balancing: each connected host's free
// CPU, memory and network bandwidth as shares of the cluster totals, each
// consumer's demand as shares of the same totals, and how well a consumer
// fits a host (their element-wise product). The best-move search uses the
// hosts' network saturation to refuse and to prefer moves; initial placement
// picks among candidate hosts by the fit.

#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// A share of a total; no total gives no share.
float ShareOf(int64_t part, int64_t total)
{
   // The division is done in float and nothing caps the result: 2500 of 10000 gives 0.25, and a
   // part larger than the total gives more than 1.
   return total > 0 ? static_cast<float>(part) / static_cast<float>(total) : 0.0f;
}

// Clamps before narrowing, so a sum of 3000000000 becomes 2147483647 instead of wrapping.
int SaturateInt(int64_t value)
{
   return static_cast<int>(std::min<int64_t>(std::max<int64_t>(value, std::numeric_limits<int>::min()),
                                             std::numeric_limits<int>::max()));
}

} // namespace

// Works in two passes because a share needs the final totals: the provider loop adds up capacities
// and notes each host's free amounts, then the last loop divides them. Both lists grow together,
// so index i means the same host in each. A new call rebuilds everything and drops the deductions
// made by UpdateHostResVector.
void QorRebalanceAlgorithm::InitHostResVectors()
{
   _hostAvailRes.clear();
   int64_t cpuMhz = 0;
   int64_t memMB = 0;
   int64_t netMbps = 0;
   struct Free {
      int64_t cpu, mem, netTx, netRx;
   };
   std::vector<Free> free;
   // Hosts in ascending id.
   for (const auto& entry : _resourceProviders) {
      const QorRebalHost* host = dynamic_cast<const QorRebalHost*>(entry.second.GetPtr());
      // A skipped provider adds nothing to the totals and gets no vector, so FindHostAvailResVec
      // returns null for it and placement passes over it.
      if (host == nullptr || host->_state == QOR_HOST_NOT_CONNECTED) {
         continue;
      }
      const int64_t nicMbps = host->_snapshotHost != nullptr ? host->_snapshotHost->_totalPnicCapacityMbps : 0;
      cpuMhz += host->_capacity[QOR_RESOURCE_CPU];
      memMB += host->_capacity[QOR_RESOURCE_MEM];
      netMbps += nicMbps;
      QorDotResVector vector;
      vector.id = entry.first;
      _hostAvailRes.push_back(vector);
      // Free is what is available on average minus what is already entitled, floored at 0: a host
      // with 8000 available and 9000 entitled counts as full, not as -1000.
      free.push_back({std::max<int64_t>(0, static_cast<int64_t>(host->_avgUserAvail[QOR_RESOURCE_CPU]) -
                                               host->_entitledSum[QOR_RESOURCE_CPU]),
                      std::max<int64_t>(0, static_cast<int64_t>(host->_avgUserAvail[QOR_RESOURCE_MEM]) -
                                               host->_entitledSum[QOR_RESOURCE_MEM]),
                      std::max<int64_t>(0, nicMbps - host->_netTxMbps),
                      std::max<int64_t>(0, nicMbps - host->_netRxMbps)});
   }
   // Without NIC figures the network counts as 10 Gb/s.
   if (netMbps == 0) {
      // This only gives consumer demand a usable divisor. The hosts' own free network stays at 0,
      // so both network products are 0 and IsBetterProp decides by goodness.
      netMbps = 10000;
   }
   // GetVmResVector divides by these members, so this method has to run before demands are
   // computed.
   _clusterCpuMhz = SaturateInt(cpuMhz);
   _clusterMemMB = SaturateInt(memMB);
   _clusterNetMbps = static_cast<long>(netMbps);
   // With 20000 MHz in the cluster, a host with 2000 MHz free gets a CPU share of 0.1.
   for (size_t i = 0; i < _hostAvailRes.size(); i++) {
      QorDotResVector& vector = _hostAvailRes[i];
      vector.cpu = ShareOf(free[i].cpu, cpuMhz);
      vector.mem = ShareOf(free[i].mem, memMB);
      vector.netTx = ShareOf(free[i].netTx, netMbps);
      vector.netRx = ShareOf(free[i].netRx, netMbps);
      vector.normalized = true;
   }
}

void QorRebalanceAlgorithm::GetVmResVector(const QorResourceConsumerInfo* consumer, QorDotResVector& vector) const
{
   vector = QorDotResVector();
   vector.id = consumer->GetId();
   // 1.0 marks a consumer without network figures.
   vector.netTx = 1.0f;
   vector.netRx = 1.0f;
   const QorRebalVm* vm = consumer->GetType() == QOR_CONSUMER_VM ? dynamic_cast<const QorRebalVm*>(consumer) : nullptr;
   if (vm != nullptr) {
      // The larger of measured transmit traffic and the reservation counts, so a quiet VM with 500
      // Mbps reserved in a cluster of 10000 still asks for 0.05.
      const int reserved = vm->_snapshotVm.IsNull() ? 0 : vm->_snapshotVm->GetTotalNetReservationMbps();
      const int64_t tx = std::max<int64_t>(vm->GetNetTxMbps(), reserved);
      // Transmit alone decides here: when it is 0, both directions keep the 1.0 mark, whatever is
      // received.
      if (tx != 0) {
         vector.netTx = ShareOf(tx, _clusterNetMbps);
         vector.netRx = ShareOf(vm->GetNetRxMbps(), _clusterNetMbps);
      }
   }
   vector.cpu = ShareOf(consumer->GetEntitledResource(QOR_RESOURCE_CPU), _clusterCpuMhz);
   vector.mem = ShareOf(consumer->GetEntitledResource(QOR_RESOURCE_MEM), _clusterMemMB);
   vector.normalized = true;
}

QorDotResVector* QorRebalanceAlgorithm::FindHostAvailResVec(QorId hostId)
{
   // The const overload does the search; the cast only takes off the const added for that call.
   // The pointer refers into _hostAvailRes and goes stale once InitHostResVectors rebuilds it.
   return const_cast<QorDotResVector*>(static_cast<const QorRebalanceAlgorithm*>(this)->FindHostAvailResVec(hostId));
}

const QorDotResVector* QorRebalanceAlgorithm::FindHostAvailResVec(QorId hostId) const
{
   // The vectors are in ascending host id.
   const auto found = std::lower_bound(_hostAvailRes.begin(), _hostAvailRes.end(), hostId,
                                       [](const QorDotResVector& v, QorId id) { return v.id < id; });
   // The search stops at the first id not below the wanted one, so the equality test is needed:
   // with hosts 3 and 7, looking for 5 lands on 7 and must give null.
   return found != _hostAvailRes.end() && found->id == hostId ? &*found : nullptr;
}

// Charges a placed consumer to its host, so that later fits see the host as fuller. A host without
// a vector is left out silently.
void QorRebalanceAlgorithm::UpdateHostResVector(const QorResourceConsumerInfo* consumer, QorId hostId)
{
   QorDotResVector* host = FindHostAvailResVec(hostId);
   if (host == nullptr) {
      return;
   }
   QorDotResVector vm;
   GetVmResVector(consumer, vm);
   // The exact float comparison works because GetVmResVector assigns the literal 1.0. Subtracting
   // the mark as if it were demand would wipe out the host's free network share.
   if (vm.netTx == 1.0f) {
      // Nothing known of its traffic: it takes no network share.
      vm.netTx = 0.0f;
      vm.netRx = 0.0f;
   }
   // Floored at 0, so 0.1 free minus a demand of 0.25 leaves 0. A CPU or memory share of 0 then
   // makes IsBetterProp compare by goodness.
   host->cpu = std::max(0.0f, host->cpu - vm.cpu);
   host->mem = std::max(0.0f, host->mem - vm.mem);
   host->netTx = std::max(0.0f, host->netTx - vm.netTx);
   host->netRx = std::max(0.0f, host->netRx - vm.netRx);
}

void QorRebalanceAlgorithm::ComputeDotProduct(const QorDotResVector& vm, const QorDotResVector& host,
                                              DotProduct& product)
{
   // A demand of 0.2 on a host with 0.5 free gives 0.1. For a consumer marked 1.0 the network
   // products are simply the host's free network shares.
   product.cpu = vm.cpu * host.cpu;
   product.mem = vm.mem * host.mem;
   product.netTx = vm.netTx * host.netTx;
   product.netRx = vm.netRx * host.netRx;
}

namespace {

float NetSum(const DotProduct& p)
{
   return p.netTx + p.netRx;
}

float Sum(const DotProduct& p)
{
   return p.cpu + p.mem + p.netTx + p.netRx;
}

} // namespace

bool QorRebalanceAlgorithm::IsBetterProp(const QorMoveProp& oldProp, const QorMoveProp& newProp,
                                         const DotProduct& oldProduct, const DotProduct& newProduct,
                                         const QorDotResVector& oldHost, const QorDotResVector& newHost) const
{
   // The fit says little when either host is out of CPU or memory, or when neither has a network
   // product. Goodness then decides alone, and a tie keeps the old proposal.
   if (oldHost.cpu == 0.0f || oldHost.mem == 0.0f || newHost.cpu == 0.0f || newHost.mem == 0.0f ||
       (NetSum(oldProduct) == 0.0f && NetSum(newProduct) == 0.0f)) {
      return newProp._goodness > oldProp._goodness;
   }
   if (newProp._rating < oldProp._rating) {
      return false;
   }
   // A higher rating does not win by itself; the summed fit must also be at least as large. Here a
   // tie goes to the newer proposal, unlike in the goodness comparison above.
   return Sum(newProduct) >= Sum(oldProduct);
}

// Fills picks[0] with the best candidate and picks[1] with the one on hintHost, if present. It
// returns 2 only when the hint is another host with at least as much network fit. A result of 1
// does not promise a valid pick: without a usable candidate picks[0] stays invalid.
int QorRebalanceAlgorithm::GetDotVmPlacement(const QorResourceConsumerInfo* consumer,
                                             const QorMovePropSet& candidates, QorId hintHost,
                                             QorMoveProp picks[2]) const
{
   picks[0] = QorMoveProp();
   picks[1] = QorMoveProp();
   QorDotResVector vm;
   GetVmResVector(consumer, vm);
   DotProduct bestProduct;
   DotProduct hintProduct;
   QorDotResVector bestHost;
   for (const QorMoveProp& candidate : candidates) {
      if (candidate._dest == nullptr) {
         continue;
      }
      const QorId dstId = candidate._dest->GetId();
      const QorDotResVector* host = FindHostAvailResVec(dstId);
      if (host == nullptr) {
         continue;
      }
      DotProduct product;
      ComputeDotProduct(vm, *host, product);
      if (dstId == hintHost) {
         picks[1] = candidate;
         hintProduct = product;
      }
      // The first usable candidate is taken without comparison, since bestProduct and bestHost
      // hold nothing real until then.
      if (!picks[0].IsValid() || IsBetterProp(picks[0], candidate, bestProduct, product, bestHost, *host)) {
         picks[0] = candidate;
         bestProduct = product;
         bestHost = *host;
      }
   }
   picks[0].Print(*this, "Best", "move", true);
   // The order of the tests matters: a valid hint pick means the loop has also filled picks[0], so
   // its _dest can be read.
   if (picks[1].IsValid() && NetSum(hintProduct) >= NetSum(bestProduct) && picks[0]._dest->GetId() != hintHost) {
      return 2;
   }
   return 1;
}

bool QorRebalanceAlgorithm::IsHostNetSaturated(QorId hostId) const
{
   const QorRebalHost* host = dynamic_cast<const QorRebalHost*>(FindResourceProvider(hostId));
   // An unknown host, one without a snapshot and one without NIC capacity count as not saturated,
   // so missing figures do not block a move.
   if (host == nullptr || host->_snapshotHost == nullptr) {
      return false;
   }
   const uint64_t capacity = host->_snapshotHost->_totalPnicCapacityMbps;
   if (capacity == 0) {
      return false;
   }
   // Multiplying first keeps the percentage in integers, rounded down: 8050 of 10000 gives 80,
   // which does not exceed a threshold of 80. The busier direction decides.
   const uint64_t txPct = static_cast<uint64_t>(host->_netTxMbps) * 100 / capacity;
   const uint64_t rxPct = static_cast<uint64_t>(host->_netRxMbps) * 100 / capacity;
   const int threshold = Options().GetIntOption(QOR_OPT_NETWORK_AWARE_WYX_SAT_THRESH_PCT);
   // Compared as signed values, so a negative threshold is not converted to a huge unsigned
   // number.
   return static_cast<int64_t>(std::max(txPct, rxPct)) > threshold;
}

bool QorRebalanceAlgorithm::SendsTraffic(const QorResourceConsumerInfo& consumer)
{
   return consumer.GetNetTxMbps() != 0;
}

bool QorRebalanceAlgorithm::RelievesSaturatedHost(const QorResourceConsumerInfo& consumer, bool hostSaturated)
{
   // This reads GetNetExtTxMbps, not the GetNetTxMbps that SendsTraffic reads, so the two tests
   // are not interchangeable.
   return hostSaturated && consumer.GetNetExtTxMbps() != 0;
}

bool QorRebalanceAlgorithm::RelievesSaturatedHost(const QorResourceConsumerInfo& consumer) const
{
   return RelievesSaturatedHost(consumer, IsHostNetSaturated(consumer.GetHostId()));
}

bool QorRebalanceAlgorithm::CheckForNetworkBestMove(QorMoveProp& best, const QorMoveProp& newProp) const
{
   return CheckForNetworkBestMove(best, newProp, QorMoveRules(*this));
}

// The result says whether the choice counts as a valid move, which is a separate matter from
// whether best was replaced; best changes only on REPLACES.
bool QorRebalanceAlgorithm::CheckForNetworkBestMove(QorMoveProp& best, const QorMoveProp& newProp,
                                                    const QorMoveRules& rules) const
{
   if (!newProp.IsValid()) {
      return false;
   }
   const bool sendsTraffic = SendsTraffic(*newProp._target);
   // A consumer that sends nothing skips the host lookup and is not held back by a saturated
   // destination.
   const bool dstSaturated = sendsTraffic && IsHostNetSaturated(newProp._dest->GetId());
   const bool bestValid = best.IsValid();
   // Relief is worked out only when there is a best to compare with and the destination is not
   // saturated. The bestValid test also guards the read of best._target.
   const QorBestChoice choice =
      rules.Choose(true, bestValid, newProp._goodness, best._goodness, sendsTraffic, dstSaturated,
                   bestValid && !dstSaturated && RelievesSaturatedHost(*newProp._target),
                   bestValid && !dstSaturated && RelievesSaturatedHost(*best._target));
   if (choice == QorBestChoice::REPLACES) {
      best = newProp;
   }
   return QorChoiceIsValidMove(choice);
}
