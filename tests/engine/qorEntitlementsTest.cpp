// Entitlement records: the share ratio and idle cost, the initialisation of
// every kind for a working VM and a working pool, and the aggregation of a
// pool's record from its children.

#include "wyx/algo/engine/qorEntitlements.h"

#include "clusterBuilder.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Kind = QorEntitled::RscType;

// ---------------------------------------------------------------------------
// Records

TEST(EntitledRecordTest, TaxedKinds)
{
   const std::vector<Kind> taxed = {QorEntitled::CPU_MAX, QorEntitled::MEM_MIN_LIMIT, QorEntitled::MEM_MAX,
                                    QorEntitled::MEM_MB, QorEntitled::MEM_MIN};
   for (int k = 0; k < QorEntitled::NUM_ENTITLED_RSC; k++) {
      const Kind kind = static_cast<Kind>(k);
      const bool expected = std::find(taxed.begin(), taxed.end(), kind) != taxed.end();
      EXPECT_EQ(QorEntitled::IsTaxed(kind), expected) << "kind " << k;
      EXPECT_EQ(QorEntitled::GetResource(kind), k <= QorEntitled::CPU_LAST ? QOR_RESOURCE_CPU : QOR_RESOURCE_MEM);
   }
}

TEST(EntitledRecordTest, IdleCost)
{
   struct Case {
      int idleTax;
      float cost;
   };
   // A tax of 100 or more (or below 0) would divide by zero or pay back;
   // only a damaged option table holds one, and it charges nothing.
   for (const Case& c : {Case{0, 0.0f}, Case{1, 100.0f / 99.0f}, Case{50, 2.0f}, Case{75, 4.0f}, Case{99, 100.0f}, Case{100, 0.0f},
                         Case{150, 0.0f}, Case{-5, 0.0f}}) {
      EXPECT_FLOAT_EQ(QorTaxedEntitlement::GetIdleCost(c.idleTax), c.cost) << "IdleTax " << c.idleTax;
   }
}

TEST(EntitledRecordTest, RatioChargesIdleEntitlementOfTaxedKindsOnly)
{
   QorMemMbEntitled taxed;
   taxed._shares = 1000;
   taxed._entitled = 200;
   taxed._active = 100.0f;
   taxed._idleCost = 4.0f;
   // 200 + 4 * 100 * 100 / 101
   EXPECT_NEAR(taxed.Ratio(QorEntitled::MEM_MB), 1000.0f / (200.0f + 40000.0f / 101.0f), 1e-5f);

   // Active at or above the entitlement: no idle cost.
   taxed._active = 250.0f;
   EXPECT_FLOAT_EQ(taxed.Ratio(QorEntitled::MEM_MB), 5.0f);

   // Idle cost 0 (IdleTax 0): shares / entitled.
   taxed._active = 0.0f;
   taxed._idleCost = 0.0f;
   EXPECT_FLOAT_EQ(taxed.Ratio(QorEntitled::MEM_MB), 5.0f);

   // The predicted record has the taxed fields but its kind is not taxed.
   QorMemMbPredicted predicted;
   predicted._shares = 1000;
   predicted._entitled = 200;
   predicted._active = 0.0f;
   predicted._idleCost = 4.0f;
   EXPECT_FLOAT_EQ(predicted.Ratio(QorEntitled::MEM_PREDICTED), 5.0f);

   // A negative active amount (a damaged sample) counts as nothing active.
   taxed._entitled = 9;
   taxed._active = -1.0f;
   taxed._idleCost = 4.0f;
   EXPECT_FLOAT_EQ(taxed.Ratio(QorEntitled::MEM_MB), 1000.0f / (9.0f + 4.0f * 81.0f));
   // The smallest amounts that count: 1 active (idle 8 over 1 + 1), and 1
   // idle (over 8 + 1).
   taxed._active = 1.0f;
   EXPECT_FLOAT_EQ(taxed.Ratio(QorEntitled::MEM_MB), 1000.0f / (9.0f + 4.0f * 64.0f / 2.0f));
   taxed._active = 8.0f;
   EXPECT_FLOAT_EQ(taxed.Ratio(QorEntitled::MEM_MB), 1000.0f / (9.0f + 4.0f / 9.0f));

   // Nothing entitled: the highest ratio, whatever the shares.
   for (int shares : {0, 1, 1000000}) {
      QorCpuBaseEntitled empty;
      empty._shares = shares;
      EXPECT_FLOAT_EQ(empty.Ratio(QorEntitled::CPU_BASE), 100000000.0f);
   }

   QorCpuBaseEntitled base;
   base.AddEntitlement(300);
   base.AddEntitlement(100);
   EXPECT_EQ(base._entitled, 400);
}

TEST(EntitledRecordTest, GetEntitlementByKind)
{
   QorEntitlements ents;
   const std::vector<std::pair<Kind, const QorEntitled*>> records = {
      {QorEntitled::CPU_MAX, &ents._cpuMax},       {QorEntitled::CPU_BASE, &ents._cpuBase},
      {QorEntitled::CPU_MHZ, &ents._cpuMHz},       {QorEntitled::CPU_MIN, &ents._cpuMin},
      {QorEntitled::CPU_PREDICTED, &ents._cpuPredicted}, {QorEntitled::MEM_MIN_LIMIT, &ents._memMinLimit},
      {QorEntitled::MEM_MAX, &ents._memMax},       {QorEntitled::MEM_BASE, &ents._memBase},
      {QorEntitled::MEM_MB, &ents._memMB},         {QorEntitled::MEM_MIN, &ents._memMin},
      {QorEntitled::MEM_PREDICTED, &ents._memPredicted},
   };
   for (const auto& entry : records) {
      EXPECT_EQ(&ents.GetEntitlement(entry.first), entry.second) << "kind " << entry.first;
      EXPECT_EQ(ents.GetEntitlement(entry.first)._entitled, 0);
   }
   EXPECT_EQ(&ents.GetEntitlement(QorEntitled::NUM_ENTITLED_RSC), &ents._memMinLimit);
}

// ---------------------------------------------------------------------------
// Working VMs

// One record as the initialisation leaves it.
struct Expected {
   int max;
   int qorMin;
   int entitled;
   int shares;
   float active = -1.0f; // taxed records only; -1: not checked
   float idleCost = -1.0f;
};

void ExpectRecord(const QorEntitled& rec, const Expected& e, const std::string& what)
{
   SCOPED_TRACE(what);
   EXPECT_EQ(rec._max, e.max);
   EXPECT_EQ(rec._qorMin, e.qorMin);
   EXPECT_EQ(rec._entitled, e.entitled);
   EXPECT_EQ(rec._shares, e.shares);
   if (e.active >= 0.0f) {
      EXPECT_FLOAT_EQ(static_cast<const QorTaxedEntitlement&>(rec)._active, e.active);
   }
   if (e.idleCost >= 0.0f) {
      EXPECT_FLOAT_EQ(static_cast<const QorTaxedEntitlement&>(rec)._idleCost, e.idleCost);
   }
}

// The VM every case starts from: 4 vCPUs and 4096 MB on host 1, CPU
// reservation 1000 MHz without limit, memory reservation 1024 MB with limit
// 3072 MB, normal shares (CPU 4000, memory 40960), overhead limit 120 MB
// over a reserved overhead of 100 MB, 50 MB of swapped overhead, 30 MB of
// allowed overhead growth (so the overhead it may grow into is
// max(120, 100 + 30) = 130 MB); in a cluster whose fastest core runs at
// 2000 MHz, with the default IdleTax 75 (idle cost 4).
class VmEntitlementTest : public ::testing::Test {
public:
   static constexpr int kMaxMhz = 2000;

   // What the divide handed the kinds that later kinds read.
   static constexpr int kCpuMaxEntitled = 6000;
   static constexpr int kMemMinLimitEntitled = 1150;
   static constexpr int kMemMaxEntitled = 2500;

   VmEntitlementTest()
   {
      host1 = QorTest::MakeHost(1, "host-1", 16000, 65536);
      host2 = QorTest::MakeHost(2, "host-2", 16000, 65536);
      model = QorTest::MakeVm(20, "vm-20", nullptr, QOR_VM_POWERED_ON, 1000, 1024, 1);
      model->_numVcpus = 4;
      model->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit = 3072;
      model->_ovhdRsvdMB = 100;
      model->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 120;
      model->_fyxSwappedOverhead = 50;
      config = QorTest::MakeConfig({host1, host2}, {}, {model});
      module = Brakvel::MakeRef<QorTest::StubModule>();
      spi = Brakvel::MakeRef<QorSpi>(module, config, nullptr);
      module->SetSpi(spi.GetPtr());
   }
   ~VmEntitlementTest() override { module->SetSpi(nullptr); }

   // The working VM with its demand: 3000 MHz active, 3500 MHz peak, 200
   // MHz held back by its limit, 5000 MHz predicted; 1500 MB non-zero
   // active, 10 MB ballooned, 1800 MB demand, 2500 MB predicted, 90 MB of
   // overhead consumed.
   Brakvel::Ref<QorRebalVm> MakeWorkingVm()
   {
      Brakvel::Ref<QorRebalVm> vm = Brakvel::MakeRef<QorRebalVm>(model, 30);
      vm->_activeMhz = 3000;
      vm->_peakActiveMhz = 3500;
      vm->_maxLimitedMhz = 200;
      vm->_predictedCpuMhz = 5000;
      vm->_nzActiveMB = 1500;
      vm->_balloonMB = 10;
      vm->_demandMB = 1800;
      vm->_predictedMemMB = 2500;
      vm->_consumedOverheadMB = 90;
      return vm;
   }

   // Every kind in increasing order, as the algorithm computes them; the
   // kinds other kinds read get what the divide would have handed them.
   void InitAll(QorRebalVm& vm)
   {
      for (int k = 0; k < QorEntitled::NUM_ENTITLED_RSC; k++) {
         const Kind kind = static_cast<Kind>(k);
         vm._entitlements.Init(vm, *module, kind, kMaxMhz);
         if (kind == QorEntitled::CPU_MAX) {
            vm._entitlements._cpuMax._entitled = kCpuMaxEntitled;
         } else if (kind == QorEntitled::MEM_MIN_LIMIT) {
            vm._entitlements._memMinLimit._entitled = kMemMinLimitEntitled;
         } else if (kind == QorEntitled::MEM_MAX) {
            vm._entitlements._memMax._entitled = kMemMaxEntitled;
         }
      }
   }

   // The record of the kind right after its initialisation, the earlier
   // kinds set as InitAll sets them.
   const QorEntitled& InitUpTo(QorRebalVm& vm, Kind kind)
   {
      InitAll(vm);
      vm._entitlements.Init(vm, *module, kind, kMaxMhz);
      return vm._entitlements.GetEntitlement(kind);
   }

   Brakvel::Ref<QorHost> host1;
   Brakvel::Ref<QorHost> host2;
   Brakvel::Ref<QorVm> model;
   Brakvel::Ref<QorDomainConfig> config;
   Brakvel::Ref<QorTest::StubModule> module;
   Brakvel::Ref<QorSpi> spi;
};

TEST_F(VmEntitlementTest, EveryKindOfAPoweredOnVm)
{
   Brakvel::Ref<QorRebalVm> vm = MakeWorkingVm();
   struct Row {
      Kind kind;
      Expected expected;
   };
   const std::vector<Row> rows = {
      // CPU base: max(min(unlimited, 2000 * 4), 1000) = 8000; active =
      // min(8000, 3500 + 200).
      {QorEntitled::CPU_MAX, {8000, 1000, 1000, 4000, 3700.0f, 4.0f}},
      {QorEntitled::CPU_BASE, {8000, 1000, 1000, 4000}},
      // min(CPU_MAX 6000, min(active 3000, 8000)).
      {QorEntitled::CPU_MHZ, {3000, 1000, 1000, 4000}},
      // min(8000, 6000), then at demand: min(6000, max(3000, 1000)).
      {QorEntitled::CPU_MIN, {3000, 1000, 1000, 4000}},
      // min(6000, min(max(3000, 5000), 8000)).
      {QorEntitled::CPU_PREDICTED, {5000, 1000, 1000, 4000}},
      // min = max(1024 + 120, 1024 + 100); cap = 1024 + 100 + 30 = 1154,
      // under the taxed maximum 3072 + 50 + 130 = 3252.
      {QorEntitled::MEM_MIN_LIMIT, {1154, 1144, 1144, 40960, 90.0f, 4.0f}},
      // min raised to MEM_MIN_LIMIT's 1150; active = 10 + 1500.
      {QorEntitled::MEM_MAX, {3252, 1150, 1150, 40960, 1510.0f, 4.0f}},
      // Reservation and limit with the overhead limit: 1144, 3192.
      {QorEntitled::MEM_BASE, {3192, 1144, 1144, 40960}},
      // min(3252, 1800 + 130, MEM_MAX 2500); min MEM_MIN_LIMIT's 1150.
      {QorEntitled::MEM_MB, {1930, 1150, 1150, 40960, 1500.0f, 4.0f}},
      // min(3252, MEM_MAX 2500), then at demand max(1800, 1150).
      {QorEntitled::MEM_MIN, {1800, 1150, 1150, 40960, 1500.0f, 4.0f}},
      // As MEM_MB with demand = active = max(2500, 1800): min(3252, 2630,
      // 2500).
      {QorEntitled::MEM_PREDICTED, {2500, 1150, 1150, 40960, 2500.0f, 4.0f}},
   };
   for (const Row& row : rows) {
      ExpectRecord(InitUpTo(*vm, row.kind), row.expected, "kind " + std::to_string(row.kind));
   }
   EXPECT_EQ(vm->_entitlements._memMin._demand, 1800);
}

TEST_F(VmEntitlementTest, VariantsOfSettingsStateAndOptions)
{
   struct Case {
      const char* name;
      std::function<void(VmEntitlementTest&, QorRebalVm&)> setUp;
      Kind kind;
      Expected expected;
   };
   auto setOption = [](VmEntitlementTest& t, QorBoolOptionId id, bool value) {
      t.module->GetOptions()->_boolOpts[id]._value = value;
   };
   const std::vector<Case> cases = {
      {"unlimited CPU max without a limit", [&](VmEntitlementTest& t, QorRebalVm&) {
          setOption(t, QOR_OPT_ALLOW_UNLIMITED_CPUMAX, true);
       },
       QorEntitled::CPU_MAX, {100000000, 1000, 1000, 4000, 3700.0f, 4.0f}},
      {"unlimited CPU max: the VM's own limit, no vCPU bound", [&](VmEntitlementTest& t, QorRebalVm& vm) {
          setOption(t, QOR_OPT_ALLOW_UNLIMITED_CPUMAX, true);
          vm._qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = 12000;
       },
       QorEntitled::CPU_MAX, {12000, 1000, 1000, 4000, 3700.0f, 4.0f}},
      {"a limit above the vCPU bound", [&](VmEntitlementTest&, QorRebalVm& vm) {
          vm._qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = 12000;
       },
       QorEntitled::CPU_MAX, {8000, 1000, 1000, 4000, 3700.0f, 4.0f}},
      {"active below the reservation", [&](VmEntitlementTest&, QorRebalVm& vm) { vm._activeMhz = 500; },
       QorEntitled::CPU_MHZ, {500, 1000, 500, 4000}},
      {"reservation kept at low demand", [&](VmEntitlementTest&, QorRebalVm& vm) { vm._activeMhz = 500; },
       QorEntitled::CPU_MIN, {1000, 1000, 1000, 4000}},
      {"CPU min without the cap at demand", [&](VmEntitlementTest& t, QorRebalVm&) {
          setOption(t, QOR_OPT_CAP_RP_RESERVATION, false);
       },
       QorEntitled::CPU_MIN, {6000, 1000, 1000, 4000}},
      {"memory min without the cap at demand", [&](VmEntitlementTest& t, QorRebalVm&) {
          setOption(t, QOR_OPT_CAP_RP_RESERVATION, false);
       },
       QorEntitled::MEM_MIN, {2500, 1150, 1150, 40960, 1500.0f, 4.0f}},
      {"predicted CPU below the current demand", [&](VmEntitlementTest&, QorRebalVm& vm) {
          vm._predictedCpuMhz = 100;
       },
       QorEntitled::CPU_PREDICTED, {3000, 1000, 1000, 4000}},
      {"IdleTax 0", [&](VmEntitlementTest& t, QorRebalVm&) {
          t.module->GetOptions()->_intOpts[QOR_OPT_IDLE_TAX]._value = 0;
       },
       QorEntitled::MEM_MB, {1930, 1150, 1150, 40960, 1500.0f, 0.0f}},
      {"spare: CPU min all at min(max, min)", [&](VmEntitlementTest&, QorRebalVm& vm) { vm._state = QOR_VM_SPARE; },
       QorEntitled::CPU_MIN, {1000, 1000, 1000, 4000}},
      {"spare: memory min limit at its used minimum 1024 + 120",
       [&](VmEntitlementTest&, QorRebalVm& vm) {
          vm._state = QOR_VM_SPARE;
          vm._snapshotVm->_vmState = QOR_VM_SPARE;
       },
       QorEntitled::MEM_MIN_LIMIT, {1144, 1144, 1144, 40960, 90.0f, 4.0f}},
      {"spare: no memory by demand", [&](VmEntitlementTest&, QorRebalVm& vm) { vm._state = QOR_VM_SPARE; },
       QorEntitled::MEM_MB, {0, 1150, 0, 40960, 1500.0f, 4.0f}},
      {"spare: memory min all at MEM_MIN_LIMIT's", [&](VmEntitlementTest&, QorRebalVm& vm) {
          vm._state = QOR_VM_SPARE;
       },
       QorEntitled::MEM_MIN, {1150, 1150, 1150, 40960, 1500.0f, 4.0f}},
      {"hot-migrating: the destination's overhead 300 MB + growth 30 + 1024",
       [&](VmEntitlementTest& t, QorRebalVm& vm) {
          vm._state = QOR_VM_HOT_MIGRATING;
          vm._snapshotVm->_destHostId = 2;
          vm._snapshotVm->_predictedOverheadMap.SetOverhead(t.host2->_moRef->GetId(), 300ull * 1048576);
       },
       QorEntitled::MEM_MIN_LIMIT, {1354, 1144, 1144, 40960, 90.0f, 4.0f}},
      {"hot-migrating to its own host", [&](VmEntitlementTest& t, QorRebalVm& vm) {
          vm._state = QOR_VM_HOT_MIGRATING;
          vm._snapshotVm->_destHostId = 1;
          vm._snapshotVm->_predictedOverheadMap.SetOverhead(t.host1->_moRef->GetId(), 300ull * 1048576);
       },
       QorEntitled::MEM_MIN_LIMIT, {1154, 1144, 1144, 40960, 90.0f, 4.0f}},
      {"hot-migrating to a host the configuration lacks", [&](VmEntitlementTest&, QorRebalVm& vm) {
          vm._state = QOR_VM_HOT_MIGRATING;
          vm._snapshotVm->_destHostId = 7;
       },
       QorEntitled::MEM_MIN_LIMIT, {1154, 1144, 1144, 40960, 90.0f, 4.0f}},
   };
   for (const Case& c : cases) {
      VmEntitlementTest& t = *this;
      // A fresh model VM and options per case.
      t.model->_vmState = QOR_VM_POWERED_ON;
      t.model->_destHostId = QOR_INVALID_ID;
      t.model->_predictedOverheadMap.Clear();
      t.module->_clusterCfg = Brakvel::MakeRef<ClusterConfigInternal>(Brakvel::MakeRef<QorOptions>());
      Brakvel::Ref<QorRebalVm> vm = MakeWorkingVm();
      c.setUp(t, *vm);
      ExpectRecord(InitUpTo(*vm, c.kind), c.expected, c.name);
   }
}

TEST_F(VmEntitlementTest, EveryCpuKindStartsFromTheCpuBase)
{
   // 4 vCPUs at 2000 MHz at most, reservation 1000 MHz, no limit.
   Brakvel::Ref<QorRebalVm> vm = MakeWorkingVm();
   vm->_activeMhz = 9000;
   vm->_predictedCpuMhz = 9000;
   vm->_entitlements._cpuMax._entitled = 100000000;
   for (Kind kind : {QorEntitled::CPU_BASE, QorEntitled::CPU_MHZ, QorEntitled::CPU_MIN, QorEntitled::CPU_PREDICTED}) {
      vm->_entitlements.Init(*vm, *module, kind, kMaxMhz);
      ExpectRecord(vm->_entitlements.GetEntitlement(kind), {8000, 1000, 1000, 4000}, "kind " + std::to_string(kind));
   }
}

TEST_F(VmEntitlementTest, SettingsNearTheUnlimitedValueDoNotWrap)
{
   // A limit at the largest 32-bit value, as a dump may hold one: every
   // maximum stays within the records' range and the unlimited cap.
   Brakvel::Ref<QorRebalVm> vm = MakeWorkingVm();
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit = 2147483647;
   vm->_demandMB = 2147483000;
   InitAll(*vm);
   EXPECT_EQ(vm->_entitlements._memBase._max, 2147483647);
   EXPECT_EQ(vm->_entitlements._memMax._max, 100000000);
   EXPECT_EQ(vm->_entitlements._memMB._max, kMemMaxEntitled);
   for (int k = 0; k < QorEntitled::NUM_ENTITLED_RSC; k++) {
      const QorEntitled& rec = vm->_entitlements.GetEntitlement(static_cast<Kind>(k));
      EXPECT_GE(rec._max, 0) << "kind " << k;
      EXPECT_GE(rec._entitled, 0) << "kind " << k;
   }
}

// ---------------------------------------------------------------------------
// Working pools

class PoolEntitlementTest : public ::testing::Test {
protected:
   PoolEntitlementTest()
   {
      // Root: CPU 3000 reserved, limit 50000; memory 5000 reserved, limit
      // 100000. Child: CPU 2000 / 10000, memory 4096 / 8192, not
      // expandable.
      rootModel = QorTest::MakePool(10, "root", nullptr, 3000, 5000, true, 50000, 100000);
      childModel = QorTest::MakePool(11, "child", rootModel.GetPtr(), 2000, 4096, false, 10000, 8192);
      root = Brakvel::MakeRef<QorRebalGroup>(rootModel);
      child = Brakvel::MakeRef<QorRebalGroup>(childModel);
      module = Brakvel::MakeRef<QorTest::StubModule>();
   }

   Brakvel::Ref<QorGroup> rootModel;
   Brakvel::Ref<QorGroup> childModel;
   Brakvel::Ref<QorRebalGroup> root;
   Brakvel::Ref<QorRebalGroup> child;
   Brakvel::Ref<QorTest::StubModule> module;
};

TEST_F(PoolEntitlementTest, EveryKindOfTheRootAndOfAChildPool)
{
   // Pool shares at normal level: CPU 1000 * 4, memory 10 * 16384.
   struct Row {
      Kind kind;
      Expected root;
      Expected child;
   };
   const std::vector<Row> rows = {
      {QorEntitled::CPU_MAX, {50000, 3000, 0, 4000, 0.0f, 4.0f}, {10000, 2000, 0, 4000, 0.0f, 4.0f}},
      // No root limit for the base kinds.
      {QorEntitled::CPU_BASE, {100000000, 3000, 0, 4000}, {10000, 2000, 0, 4000}},
      {QorEntitled::CPU_MHZ, {50000, 3000, 0, 4000}, {10000, 2000, 0, 4000}},
      // The root reserves nothing for the guaranteed CPU.
      {QorEntitled::CPU_MIN, {50000, 0, 0, 4000}, {10000, 2000, 0, 4000}},
      {QorEntitled::CPU_PREDICTED, {50000, 3000, 0, 4000}, {10000, 2000, 0, 4000}},
      // A child whose memory reservation is not expandable can hold no
      // more than it reserves.
      {QorEntitled::MEM_MIN_LIMIT, {100000, 0, 0, 163840, 0.0f, 4.0f}, {4096, 4096, 0, 163840, 0.0f, 4.0f}},
      {QorEntitled::MEM_MAX, {100000, 5000, 0, 163840, 0.0f, 4.0f}, {8192, 4096, 0, 163840, 0.0f, 4.0f}},
      {QorEntitled::MEM_BASE, {100000000, 5000, 0, 163840}, {8192, 4096, 0, 163840}},
      {QorEntitled::MEM_MB, {100000, 5000, 0, 163840, 0.0f, 4.0f}, {8192, 4096, 0, 163840, 0.0f, 4.0f}},
      {QorEntitled::MEM_MIN, {100000, 0, 0, 163840, 0.0f, 4.0f}, {8192, 4096, 0, 163840, 0.0f, 4.0f}},
      {QorEntitled::MEM_PREDICTED, {100000, 5000, 0, 163840, 0.0f, 4.0f}, {8192, 4096, 0, 163840, 0.0f, 4.0f}},
   };
   for (const Row& row : rows) {
      root->_entitlements.Init(*root, *module, row.kind);
      child->_entitlements.Init(*child, *module, row.kind);
      ExpectRecord(root->_entitlements.GetEntitlement(row.kind), row.root, "root, kind " + std::to_string(row.kind));
      ExpectRecord(child->_entitlements.GetEntitlement(row.kind), row.child,
                   "child, kind " + std::to_string(row.kind));
   }

   // Expandable: the memory min limit keeps the pool's limit.
   childModel->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = true;
   Brakvel::Ref<QorRebalGroup> expandable = Brakvel::MakeRef<QorRebalGroup>(childModel);
   expandable->_entitlements.Init(*expandable, *module, QorEntitled::MEM_MIN_LIMIT);
   EXPECT_EQ(expandable->_entitlements._memMinLimit._max, 8192);

   // A root without limits, and custom shares.
   rootModel->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit.reset();
   rootModel->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
   rootModel->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._shares = 777;
   Brakvel::Ref<QorRebalGroup> unlimited = Brakvel::MakeRef<QorRebalGroup>(rootModel);
   unlimited->_entitlements.Init(*unlimited, *module, QorEntitled::CPU_MAX);
   ExpectRecord(unlimited->_entitlements._cpuMax, {100000000, 3000, 0, 777}, "unlimited root");
}

TEST_F(PoolEntitlementTest, AggregationFromChildPoolsAndVms)
{
   // The root holds the child pool and two VMs; the records are set by
   // hand.
   Brakvel::Ref<QorVm> vmModelA = QorTest::MakeVm(20, "vm-20", rootModel.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   Brakvel::Ref<QorVm> vmModelB = QorTest::MakeVm(21, "vm-21", rootModel.GetPtr(), QOR_VM_POWERED_ON, 0, 0, 1);
   Brakvel::Ref<QorRebalVm> vmA = Brakvel::MakeRef<QorRebalVm>(vmModelA, 0);
   Brakvel::Ref<QorRebalVm> vmB = Brakvel::MakeRef<QorRebalVm>(vmModelB, 0);
   root->AddChild(child);
   root->AddChild(vmA);
   root->AddChild(vmB);

   auto set = [](QorEntitled& rec, int max, int entitled, float active) {
      rec._max = max;
      rec._entitled = entitled;
      if (active >= 0.0f) {
         static_cast<QorTaxedEntitlement&>(rec)._active = active;
      }
   };

   struct Case {
      const char* name;
      Kind kind;
      int poolMax;
      int poolMin;
      int childMax[3]; // pool, VM 20, VM 21
      int childEntitled[3];
      float childActive[3]; // -1 for an untaxed kind
      int max;
      int entitled;
      float active; // -1: not checked
   };
   const std::vector<Case> cases = {
      {"sum of maxima below the pool's", QorEntitled::CPU_MHZ, 50000, 3000, {10000, 2000, 4000}, {2000, 1000, 500},
       {-1, -1, -1}, 16000, 3500, -1.0f},
      {"reservation above what the children hold", QorEntitled::CPU_MHZ, 50000, 3000, {10000, 2000, 4000},
       {1000, 500, 500}, {-1, -1, -1}, 16000, 3000, -1.0f},
      {"children above the pool's maximum", QorEntitled::CPU_BASE, 5000, 0, {10000, 2000, 4000},
       {4000, 2000, 1000}, {-1, -1, -1}, 5000, 5000, -1.0f},
      {"sum of maxima capped at unlimited", QorEntitled::MEM_MB, 100000000, 0, {60000000, 60000000, 60000000},
       {100, 200, 300}, {10.0f, 20.0f, 30.5f}, 100000000, 600, 60.5f},
      {"memory min limit keeps its own maximum", QorEntitled::MEM_MIN_LIMIT, 9000, 0, {1000, 1000, 1000},
       {500, 600, 700}, {1.0f, 2.0f, 3.0f}, 9000, 1800, 6.0f},
      {"memory min limit entitlement bounded by its maximum", QorEntitled::MEM_MIN_LIMIT, 1000, 0,
       {1000, 1000, 1000}, {500, 600, 700}, {0.0f, 0.0f, 0.0f}, 1000, 1000, 0.0f},
   };
   for (const Case& c : cases) {
      QorEntitled* children[3] = {&child->_entitlements.GetEntitlement(c.kind),
                                  &vmA->_entitlements.GetEntitlement(c.kind),
                                  &vmB->_entitlements.GetEntitlement(c.kind)};
      for (int i = 0; i < 3; i++) {
         set(*children[i], c.childMax[i], c.childEntitled[i], c.childActive[i]);
      }
      QorEntitled& rec = root->_entitlements.GetEntitlement(c.kind);
      rec._max = c.poolMax;
      rec._qorMin = c.poolMin;
      rec._entitled = 0;
      rec.AggregateChildren(*root, c.kind);
      SCOPED_TRACE(c.name);
      EXPECT_EQ(rec._max, c.max);
      EXPECT_EQ(rec._entitled, c.entitled);
      if (c.active >= 0.0f) {
         EXPECT_FLOAT_EQ(static_cast<QorTaxedEntitlement&>(rec)._active, c.active);
      }
   }

   // A pool without children: no maximum left but the reservation held.
   QorEntitled& empty = child->_entitlements.GetEntitlement(QorEntitled::CPU_MHZ);
   empty._max = 10000;
   empty._qorMin = 2000;
   empty.AggregateChildren(*child, QorEntitled::CPU_MHZ);
   EXPECT_EQ(empty._max, 0);
   EXPECT_EQ(empty._entitled, 0);
}

// ---------------------------------------------------------------------------
// The eleven kinds over a cluster, divided down the pool tree

// The rebalance module with the VMs' own settings as cached entitlements.
class EntitlementsModule : public QorRebalanceModule {
public:
   using QorRebalanceModule::QorRebalanceModule;
   void GetCachedEntitlements(QorVm* vm, QorHost*, bool, QorAlloc& result) const override { result = vm->_qorAlloc; }
};

constexpr QorId kRoot = 10;
constexpr QorId kPoolA = 11;
constexpr QorId kPoolB = 12;
constexpr QorId kPoolA1 = 13;
constexpr int kUnlimited = 100000000;

// Three hosts of 3000, 3000 and 3010 MHz (9010 MHz in all) and 8192 MB each
// (24576 MB); their cores run at 2000 MHz. The pool tree:
//
//   root 10 (normal shares)
//   +- A 11: CPU shares high (8000); memory expandable, no reservation
//   |  +- A1 13: CPU reservation 6; memory reservation 1024 (not
//   |  |  |      expandable), limit 3000
//   |  |  +- VM 22: demand 2000 MHz, 1024 MB active
//   |  |  +- VM 23: memory reservation and limit 512; 1900 MHz, 2048 MB
//   |  +- VM 21: CPU reservation 10, custom shares 2001; 2500 MHz, 1024 MB
//   +- B 12: CPU custom shares 1999, limit 2500; memory limit 6000
//   |  +- VM 24: CPU shares low (1000), limit 1000; memory reservation
//   |  |         1024, limit 3000; 1000 MHz, 4096 MB
//   |  +- VM 25: CPU limit 1500; memory limit 2048; 2000 MHz, 1024 MB
//   +- VM 20: CPU custom shares 2003; memory limit 2200; 3000 MHz, 2048 MB
//
// Every VM has 2 vCPUs (at most 4000 MHz) and 4096 MB granted, normal
// shares unless said (CPU 2000, memory 40960; pools CPU 4000, memory
// 163840); it may grow 20 MB of overhead (4 MB a minute over the 300 s
// poll interval) and has none now. Its memory demand is the active MB plus a
// quarter of the rest of the 4096 MB: 2560, 1792, 1792, 2560, 4096 and 1792
// MB for VMs 20 to 25.
QorTest::Cluster MakeEntitlementCluster()
{
   using QorTest::Cpu;
   using QorTest::Mem;
   QorTest::ClusterBuilder b;
   b.Host(1, 3000, 8192).Host(2, 3000, 8192).Host(3, 3010, 8192);
   b.Pool(kRoot, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(kPoolA, kRoot, Cpu().Level(Kox::SharesInfo::high), Mem().Expandable());
   b.Pool(kPoolB, kRoot, Cpu().Shares(1999).Limit(2500), Mem().Limit(6000));
   b.Pool(kPoolA1, kPoolA, Cpu().Reserve(6), Mem().Reserve(1024).Limit(3000));
   b.Vm(20, kRoot, 1, Cpu().Shares(2003), Mem().Limit(2200)).Demand(20, 3000, 2048);
   b.Vm(21, kPoolA, 1, Cpu().Reserve(10).Shares(2001), Mem()).Demand(21, 2500, 1024);
   b.Vm(22, kPoolA1, 2, Cpu(), Mem()).Demand(22, 2000, 1024);
   b.Vm(23, kPoolA1, 2, Cpu(), Mem().Reserve(512).Limit(512)).Demand(23, 1900, 2048);
   b.Vm(24, kPoolB, 3, Cpu().Level(Kox::SharesInfo::low).Limit(1000), Mem().Reserve(1024).Limit(3000))
      .Demand(24, 1000, 4096);
   b.Vm(25, kPoolB, 3, Cpu().Limit(1500), Mem().Limit(2048)).Demand(25, 2000, 1024);
   QorTest::Cluster cluster = b.Build();
   // Predicted entitlements are computed; the VMs have no predictions, so
   // each predicted kind equals its current-demand kind.
   cluster.config->_proactiveWyxEnabled = true;
   return cluster;
}

class EntitlementDivideTest : public ::testing::Test {
protected:
   EntitlementDivideTest() : cluster(MakeEntitlementCluster())
   {
      module = Brakvel::MakeRef<EntitlementsModule>(cluster.spi.GetPtr());
      // The hosts' network vectors play no part in entitlements.
      module->_isNwyxEnabled = false;
   }

   void Compute()
   {
      algo = module->GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), true, false);
   }

   const QorEntitled& Record(QorId id, Kind kind) const
   {
      const auto pool = algo->_rebalGroups.find(id);
      if (pool != algo->_rebalGroups.end()) {
         return pool->second->_entitlements.GetEntitlement(kind);
      }
      const QorRebalVm* vm = algo->FindRebalVm(id);
      EXPECT_NE(vm, nullptr) << "no working VM " << id;
      static const QorEntitlements none;
      return vm != nullptr ? vm->_entitlements.GetEntitlement(kind) : none.GetEntitlement(kind);
   }

   // Maximum and entitlement of every pool and VM after the divide.
   struct Node {
      QorId id;
      int max;
      int entitled;
   };
   void ExpectTable(Kind kind, const std::vector<Node>& table) const
   {
      for (const Node& node : table) {
         SCOPED_TRACE("kind " + std::to_string(kind) + ", node " + std::to_string(node.id));
         const QorEntitled& rec = Record(node.id, kind);
         EXPECT_EQ(rec._max, node.max);
         EXPECT_EQ(rec._entitled, node.entitled);
      }
   }

   QorTest::Cluster cluster;
   Brakvel::Ref<EntitlementsModule> module;
   Brakvel::Ref<QorRebalanceAlgorithm> algo;
};

TEST_F(EntitlementDivideTest, TheWorkingVmsDemandIsWhatTheTablesAssume)
{
   Compute();
   EXPECT_EQ(algo->_totalCap[QOR_RESOURCE_CPU], 9010);
   EXPECT_EQ(algo->_totalCap[QOR_RESOURCE_MEM], 24576);
   EXPECT_EQ(algo->_wyxClusterData._maxMhz, 2000);
   EXPECT_TRUE(algo->_isPredictedEntEnabled);
   struct Demand {
      QorId id;
      int activeMhz;
      int nzActiveMB;
      int demandMB;
   };
   for (const Demand& d : {Demand{20, 3000, 2048, 2560}, Demand{21, 2500, 1024, 1792}, Demand{22, 2000, 1024, 1792},
                           Demand{23, 1900, 2048, 2560}, Demand{24, 1000, 4096, 4096}, Demand{25, 2000, 1024, 1792}}) {
      SCOPED_TRACE("VM " + std::to_string(d.id));
      const QorRebalVm* vm = algo->FindRebalVm(d.id);
      ASSERT_NE(vm, nullptr);
      EXPECT_EQ(vm->_activeMhz, d.activeMhz);
      EXPECT_EQ(vm->_nzActiveMB, d.nzActiveMB);
      EXPECT_EQ(vm->_demandMB, d.demandMB);
      EXPECT_EQ(vm->_allowedOverheadGrowthMB, 20);
      EXPECT_EQ(vm->_peakActiveMhz + vm->_maxLimitedMhz, 0);
      EXPECT_EQ(vm->_consumedOverheadMB + vm->_balloonMB, 0);
      EXPECT_EQ(vm->_predictedCpuMhz + vm->_predictedMemMB, 0);
   }
}

TEST_F(EntitlementDivideTest, CpuKinds)
{
   Compute();
   // CPU_MAX: the root is unlimited, so A, B and VM 20 get their maxima;
   // A hands out exactly what its children can take (11984 of 11984), as
   // do A1 and B.
   ExpectTable(QorEntitled::CPU_MAX, {{kRoot, 18500, kUnlimited},
                                      {kPoolA, 12000, 12000},
                                      {kPoolB, 2500, 2500},
                                      {kPoolA1, 8000, 8000},
                                      {20, 4000, 4000},
                                      {21, 4000, 4000},
                                      {22, 4000, 4000},
                                      {23, 4000, 4000},
                                      {24, 1000, 1000},
                                      {25, 1500, 1500}});
   // CPU_BASE: the root gets the cluster's 9010 MHz; 8994 above what its
   // children hold (A 16) are shared 8000 : 1999 : 2003 of 12002: A 5995,
   // B 1498, VM 20 1500, 17 left over. The chunks of 5 go to the highest
   // shares per MHz: VM 20 (1.33533), B (1.3344459 against A's
   // 1.3344454), A, then A's 2. In A 5986 are shared 4000 : 2001 of 6001:
   // A1 3990, VM 21 1995, 17 left: VM 21 +5, A1 +5, A1 +5, VM 21 +2.
   // A1's 4000 and B's 1503 divide exactly by shares.
   ExpectTable(QorEntitled::CPU_BASE, {{kRoot, 18500, 9010},
                                       {kPoolA, 12000, 6002},
                                       {kPoolB, 2500, 1503},
                                       {kPoolA1, 8000, 4000},
                                       {20, 4000, 1505},
                                       {21, 4000, 2002},
                                       {22, 4000, 2000},
                                       {23, 4000, 2000},
                                       {24, 1000, 501},
                                       {25, 1500, 1002}});
   // CPU_MHZ: maxima at the active MHz; the root divides as for CPU_BASE.
   // In A, A1 is full at 3900 after the shares pass and VM 21 takes the
   // 107 left (1995 + 107); A1 hands each VM its maximum.
   const std::vector<Node> byDemand = {{kRoot, 11900, 9010}, {kPoolA, 6400, 6002}, {kPoolB, 2500, 1503},
                                       {kPoolA1, 3900, 3900}, {20, 3000, 1505},     {21, 2500, 2102},
                                       {22, 2000, 2000},      {23, 1900, 1900},     {24, 1000, 501},
                                       {25, 1500, 1002}};
   ExpectTable(QorEntitled::CPU_MHZ, byDemand);
   // CPU_MIN: the root keeps its aggregate (the reservations 6 + 10);
   // only A1 reserves more than its children hold, 3 each.
   ExpectTable(QorEntitled::CPU_MIN, {{kRoot, 11900, 16},
                                      {kPoolA, 6400, 16},
                                      {kPoolB, 2500, 0},
                                      {kPoolA1, 3900, 6},
                                      {20, 3000, 0},
                                      {21, 2500, 10},
                                      {22, 2000, 3},
                                      {23, 1900, 3},
                                      {24, 1000, 0},
                                      {25, 1500, 0}});
   ExpectTable(QorEntitled::CPU_PREDICTED, byDemand);
}

TEST_F(EntitlementDivideTest, MemoryKinds)
{
   Compute();
   // MEM_MIN_LIMIT: a VM may hold its reservation plus the 20 MB it may
   // grow; a pool that cannot expand holds no more than it reserves (B:
   // 0, A1: 1024). Of the root's 24576 MB, VM 20 fills its 20 and A, the
   // only one left with room, takes the rest.
   ExpectTable(QorEntitled::MEM_MIN_LIMIT, {{kRoot, kUnlimited, 24576},
                                            {kPoolA, kUnlimited, 24556},
                                            {kPoolB, 0, 0},
                                            {kPoolA1, 1024, 1024},
                                            {20, 20, 20},
                                            {21, 20, 20},
                                            {22, 20, 20},
                                            {23, 532, 532},
                                            {24, 1044, 1024},
                                            {25, 20, 0}});
   // MEM_MAX: sums of maxima stop at 100000000 (the root, A and A1); the
   // root and A are unlimited; A1's limit of 3000 leaves 2448 above what
   // its VMs hold, all for VM 22 (VM 23 is full at 532).
   ExpectTable(QorEntitled::MEM_MAX, {{kRoot, kUnlimited, kUnlimited},
                                      {kPoolA, kUnlimited, kUnlimited},
                                      {kPoolB, 5088, 5088},
                                      {kPoolA1, 3000, 3000},
                                      {20, 2220, 2220},
                                      {21, kUnlimited, kUnlimited},
                                      {22, kUnlimited, 2468},
                                      {23, 532, 532},
                                      {24, 3020, 3020},
                                      {25, 2068, 2068}});
   // MEM_BASE: 22528 MB above the children's 2048 shared 4 : 4 : 1: A
   // 10012, B full at 5048, VM 20 full at 2200; A takes the 7316 left. In
   // A, A1 fills at 3000 and VM 21 takes the rest (3260 + 11068); in A1,
   // VM 23 is full and VM 22 takes 2 * 1244.
   ExpectTable(QorEntitled::MEM_BASE, {{kRoot, kUnlimited, 24576},
                                       {kPoolA, kUnlimited, 17328},
                                       {kPoolB, 5048, 5048},
                                       {kPoolA1, 3000, 3000},
                                       {20, 2200, 2200},
                                       {21, kUnlimited, 14328},
                                       {22, kUnlimited, 2488},
                                       {23, 512, 512},
                                       {24, 3000, 3000},
                                       {25, 2048, 2048}});
   // MEM_MB: demand plus growth, within MEM_MAX; the cluster holds it all.
   const std::vector<Node> byDemand = {{kRoot, 11208, 11208}, {kPoolA, 4156, 4156}, {kPoolB, 4832, 4832},
                                       {kPoolA1, 2344, 2344},  {20, 2220, 2220},     {21, 1812, 1812},
                                       {22, 1812, 1812},       {23, 532, 532},       {24, 3020, 3020},
                                       {25, 1812, 1812}};
   ExpectTable(QorEntitled::MEM_MB, byDemand);
   // MEM_MIN: the root keeps its aggregate; A1 reserves 472 more than its
   // VMs hold, all for VM 22.
   ExpectTable(QorEntitled::MEM_MIN, {{kRoot, 11148, 2088},
                                      {kPoolA, 4116, 1044},
                                      {kPoolB, 4812, 1024},
                                      {kPoolA1, 2324, 1024},
                                      {20, 2220, 20},
                                      {21, 1792, 20},
                                      {22, 1792, 492},
                                      {23, 532, 532},
                                      {24, 3020, 1024},
                                      {25, 1792, 0}});
   ExpectTable(QorEntitled::MEM_PREDICTED, byDemand);
   EXPECT_TRUE(algo->_isPredictedEntEnabled);
}

TEST_F(EntitlementDivideTest, UnlimitedCpuMaximaAreCappedInEverySum)
{
   // With no vCPU bound, VMs without a CPU limit have an unlimited maximum;
   // the sums stop at 100000000 and nothing else changes.
   module->GetOptions()->_boolOpts[QOR_OPT_ALLOW_UNLIMITED_CPUMAX]._value = true;
   Compute();
   ExpectTable(QorEntitled::CPU_MAX, {{kRoot, kUnlimited, kUnlimited},
                                      {kPoolA, kUnlimited, kUnlimited},
                                      {kPoolB, 2500, 2500},
                                      {kPoolA1, kUnlimited, kUnlimited},
                                      {20, kUnlimited, kUnlimited},
                                      {21, kUnlimited, kUnlimited},
                                      {22, kUnlimited, kUnlimited},
                                      {23, kUnlimited, kUnlimited},
                                      {24, 1000, 1000},
                                      {25, 1500, 1500}});
   ExpectTable(QorEntitled::CPU_MHZ, {{kRoot, 11900, 9010},
                                      {kPoolA, 6400, 6002},
                                      {kPoolB, 2500, 1503},
                                      {kPoolA1, 3900, 3900},
                                      {20, 3000, 1505},
                                      {21, 2500, 2102},
                                      {22, 2000, 2000},
                                      {23, 1900, 1900},
                                      {24, 1000, 501},
                                      {25, 1500, 1002}});
}

} // namespace
