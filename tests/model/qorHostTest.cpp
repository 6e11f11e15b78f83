// Hosts: usable capacity, the reservation check for a VM, and the host
// records (golden text, version quirk, round trip with a net host, damaged
// input).

#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorHost.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/algo/qorVm.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"

#include <gtest/gtest.h>

using Brakvel::MakeRef;
using Brakvel::Ref;

// The usable CPU is the given CPU minus the part the caps take away, which is the uncapped raw
// value less the raw value when that is positive. With 10000 given, 14000 uncapped and 12000 raw,
// 2000 is taken and 8000 remains. A negative difference takes nothing, so the CPU never rises
// above the value passed in.
TEST(QorHost, SetCapacityTakesTheCapsOffTheCpu)
{
   struct Case {
      const char* what;
      int cpu, mem, rawCpu, uncapRawCpu;
      uint32_t expectedCpu;
   } cases[] = {
      {"caps take 2000 MHz", 10000, 65536, 12000, 14000, 8000},
      {"no caps", 10000, 65536, 12000, 12000, 10000},
      {"raw above uncapped raw never raises cpu", 10000, 65536, 14000, 12000, 10000},
      // Without a raw value the difference is larger than the cpu itself:
      // the capacity is 0, not a wrapped 4 billion MHz.
      {"clamped at 0", 10000, 65536, 0, 14000, 0},
      {"negative cpu clamped", -5, 1024, 0, 0, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      QorHost host;
      // Both raw values must be in place before SetCapacity, because the result is worked out
      // inside that call.
      host._rawCap[QOR_RESOURCE_CPU] = c.rawCpu;
      host._uncapRawCap[QOR_RESOURCE_CPU] = c.uncapRawCpu;
      // A leftover value in a resource that SetCapacity takes no argument for. It must read 0
      // afterwards, so the call resets the whole capacity rather than just CPU and memory.
      host._capacity._total[QOR_RESOURCE_DISKSPACE] = 77;
      host.SetCapacity(c.cpu, c.mem);
      EXPECT_EQ(host._capacity._total[QOR_RESOURCE_CPU], c.expectedCpu);
      EXPECT_EQ(host._capacity._total[QOR_RESOURCE_MEM], static_cast<uint32_t>(c.mem));
      EXPECT_EQ(host._capacity._total[QOR_RESOURCE_DISKSPACE], 0u);
   }
   QorHost host;
   // The uncapped capacity follows the same reset rule, so this 5 must go.
   host._uncapCapacity._total[QOR_RESOURCE_SIO] = 5;
   host.SetUncapCapacity(14000, 65536);
   EXPECT_EQ(host._uncapCapacity._total[QOR_RESOURCE_CPU], 14000u);
   EXPECT_EQ(host._uncapCapacity._total[QOR_RESOURCE_MEM], 65536u);
   EXPECT_EQ(host._uncapCapacity._total[QOR_RESOURCE_SIO], 0u);
}

namespace {

// 8 threads, 4 cores of 2000 MHz, 16384 MB; network "prod" has 2 free ports.
Ref<QorHost> SmallHost()
{
   // The name is part of the warning text expected for a missing network, so changing it breaks
   // that case.
   Ref<QorHost> host = MakeRef<QorHost>(1, nullptr, "host-01");
   host->_numCpuThreads = 8;
   host->_numCpuCores = 4;
   host->_cpuMhz = 2000;
   host->SetCapacity(8000, 16384);
   // Networks absent from this map count as not accessible, which differs from a network that is
   // present with too few free ports.
   host->_availPortsPerDvs["prod"] = 2;
   return host;
}

// Builds a VM that is powering on, with its reservations written straight into the allocation. Its
// name appears in the expected warning as well.
Ref<QorVm> ReservingVm(int vcpus, int cpuReservation, int memReservation)
{
   Ref<QorVm> vm = MakeRef<QorVm>(7, nullptr, "db-01", nullptr);
   vm->SetVmState(QOR_VM_POWERING_ON);
   vm->_numVcpus = vcpus;
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = cpuReservation;
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = memReservation;
   return vm;
}

} // namespace

TEST(QorHost, HasCapacityForVmReserve)
{
   // The CPU limit is the smaller of vCPUs and cores times the core speed: 2 vCPUs give 2 x 2000 =
   // 4000, so 4001 fails, and 8 vCPUs on 4 cores give 8000, so 8001 fails. Limits are inclusive,
   // as the first case shows by using all 16384 MB and both free ports. The one refusal that logs
   // a warning is the missing network.
   struct Case {
      const char* what;
      int vcpus, cpuReservation, memReservation;
      std::vector<std::pair<std::string, int>> ports; // network, port count
      bool fits;
      const char* warning;
   } cases[] = {
      {"fits", 2, 4000, 16384, {{"prod", 2}}, true, nullptr},
      {"more vCPUs than threads", 16, 0, 0, {}, false, nullptr},
      {"cpu reservation above what its vCPUs can use", 2, 4001, 0, {}, false, nullptr},
      {"cores limit the cpu", 8, 8000, 0, {}, true, nullptr},
      {"cores limit the cpu, over", 8, 8001, 0, {}, false, nullptr},
      {"memory above capacity", 2, 0, 16385, {}, false, nullptr},
      {"missing network", 2, 0, 0, {{"prod", 1}, {"backup", 1}}, false,
       "VM db-01 requires network backup. However, it is not accessible on host host-01"},
      {"not enough free ports", 2, 0, 0, {{"prod", 3}}, false, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The capture is made anew for each case, so a warning from one case cannot satisfy or spoil
      // the next.
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      Ref<QorHost> host = SmallHost();
      Ref<QorVm> vm = ReservingVm(c.vcpus, c.cpuReservation, c.memReservation);
      for (const auto& port : c.ports) {
         // Each call adds one port, so ports on the same network add up: three on "prod" exceed
         // the two that are free.
         for (int i = 0; i < port.second; i++) {
            vm->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, port.first, "eth");
         }
      }
      EXPECT_EQ(host->HasCapacityForVmReserve(*vm), c.fits);
      if (c.warning != nullptr) {
         EXPECT_EQ(log.Warnings(), std::vector<std::string>{c.warning});
      } else {
         EXPECT_TRUE(log.Warnings().empty());
      }
   }
}

TEST(QorHost, StateAndFairnessDefaults)
{
   QorHost host;
   EXPECT_EQ(host.GetObjectType(), QOR_OBJECT_TYPE_HOST);
   EXPECT_EQ(host.GetHostState(), QOR_HOST_OK);
   host.SetHostState(QOR_HOST_STANDBY);
   EXPECT_EQ(host.GetHostState(), QOR_HOST_STANDBY);
   // The major version sits above the low 16 bits and the minor version in the byte below it, so
   // 0x40000 is written as 4.0 in the record.
   EXPECT_EQ(host._ozkVersion, 0x40000);
   EXPECT_EQ(host._maxVms, -1);
   EXPECT_EQ(host._autoLevel, QOR_FULLY_AUTOMATIC);
   QorHostFairness fairness;
   EXPECT_EQ(fairness._normEntitled[QOR_RESOURCE_MEM], 0.0f);
   EXPECT_FALSE(fairness._scaled[QOR_RESOURCE_CPU]);
}

// ------------------------------------------------------------------ records

namespace {

// Besides being the expected dump, this is the text the damage cases edit. Their search strings
// must still occur in it after a change to the format. The id is the largest unsigned 64-bit
// number, and a null reference and an empty name are written as words so that no field is blank.
const char* const kDefaultHost = "QorHost\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t3\t0\t0\t4.0\t-1\t-1\t0\t0\t0\n"
                                 "QorHost::_availPortsPerDvs\t0\n"
                                 "QorHost::_network2Switch\t0\n"
                                 "QorHost::_connectedDatastores\t0\t\n"
                                 "QorCapacity\t0\t0\t0\t0\t0\t\n"
                                 "QorCapacity\t0\t0\t0\t0\t0\t\n"
                                 "QorObject\t18446744073709551615\tNULL_MOREF\tEMPTY_STRING\n";

// Fills the host with values that differ from the defaults, so a field that is skipped or swapped
// shows up in the text. Names with spaces and a time beyond 32 bits test the parsing too.
Ref<QorHost> RichHost()
{
   Ref<QorHost> host =
      MakeRef<QorHost>(12, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::HostSystem>(), "host-12"), "host 12");
   host->_inZabrix = true;
   host->SetHostState(QOR_HOST_ENTER_STANDBY);
   host->_numCpuCores = 16;
   host->_numCpuThreads = 32;
   host->_cpuMhz = 2600;
   host->_totalPMemCapacityMB = 512;
   host->_bootTime = 30;
   host->_shutDownTime = 20;
   host->_timeSinceLastExitStandby = 5000000000LL;
   host->_rawCap[QOR_RESOURCE_CPU] = 41600;
   host->_rawCap[QOR_RESOURCE_MEM] = 262144;
   host->_uncapRawCap[QOR_RESOURCE_CPU] = 41600;
   host->_uncapRawCap[QOR_RESOURCE_MEM] = 262144;
   host->_autoLevel = QOR_MANUAL;
   host->_supportsHyf = true;
   host->_ozkVersion = 0x60517; // 6.5, patch 0x17
   host->_maxVms = 128;
   host->_maxVcpus = 1024;
   host->_grumetCapacity = 4096;
   host->_totalPnicCapacityMbps = 20000;
   host->_availPortsPerDvs = {{"prod net", 120}, {"vmotion", 8}};
   host->_network2Switch = {{"prod net", "dvs-1"}, {"vmotion", "dvs-2"}};
   host->_connectedDatastores = {50, 51};
   // The raw and uncapped raw CPU set above are equal, so nothing is deducted and 40000 is stored
   // unchanged.
   host->SetCapacity(40000, 250000);
   host->SetUncapCapacity(41000, 250000);
   host->_netHost = MakeRef<QorNetHost>("host 12", QorNetHost::PnicCapacityMap{{"nic0", 10000}, {"nic1", 10000}},
                                        QorNetHost::VnicToPnicMap{{"vm-42:4000", "nic1"}});
   // The constructor takes only the pNIC capacities and the reported placement, so the uplink map
   // is filled in afterwards.
   host->_netHost->_uplinkNameToPnicMap["dvs-1"] = {{"uplink1", "nic0"}};
   return host;
}

std::string HostText(const QorHost& host)
{
   return QorTest::WriteText([&](FILE* f) { host.Dump(f); });
}

} // namespace

TEST(QorHostRecords, CapacityGoldenText)
{
   QorCapacity capacity;
   for (int i = 0; i < QOR_RESOURCE_NUM; i++) {
      capacity._total[i] = 1000u * (i + 1);
   }
   // The largest 32-bit unsigned value, which would come back wrong if it were written or read as
   // a signed 32-bit number.
   capacity._total[QOR_RESOURCE_DISKSPACE] = 4294967295u;
   const char* expected = "QorCapacity\t1000\t2000\t3000\t4000\t4294967295\t\n";
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { capacity.Dump(f); }), expected);
   QorCapacity loaded;
   EXPECT_EQ(QorTest::ReadText(expected, [&](FILE* f) { loaded.Load(f); }), "");
   EXPECT_EQ(loaded._total[QOR_RESOURCE_DISKSPACE], 4294967295u);
   EXPECT_EQ(loaded._total[QOR_RESOURCE_MEM], 2000u);
}

TEST(QorHostRecords, DefaultHostGoldenText)
{
   QorHost host;
   EXPECT_EQ(HostText(host), kDefaultHost);
   QorHost loaded;
   EXPECT_EQ(QorTest::ReadText(kDefaultHost, [&](FILE* f) { loaded.Load(f); }), "");
   EXPECT_EQ(HostText(loaded), kDefaultHost);
   // The second to last field of the first line is 0, which says that no net host follows, so
   // loading creates none.
   EXPECT_TRUE(loaded._netHost.IsNull());
}

TEST(QorHostRecords, RichHostGoldenTextAndRoundTrip)
{
   Ref<QorHost> host = RichHost();
   // In the two map sections the value stands before the network name, which lets a name such as
   // "prod net" contain a space. The usable capacity comes before the uncapped one. The net host
   // block is present because its flag in the first line is 1, and it sits between the capacities
   // and the closing QorObject line.
   const std::string expected =
      "QorHost\t1\t4\t16\t32\t2600\t512\t30\t20\t5000000000\t41600\t262144\t41600\t262144\t1\t1\t0\t6.5\t128\t1024\t"
      "4096\t1\t20000\n"
      "QorHost::_availPortsPerDvs\t2\n"
      "120\tprod net\n"
      "8\tvmotion\n"
      "QorHost::_network2Switch\t2\n"
      "dvs-1\tprod net\n"
      "dvs-2\tvmotion\n"
      "QorHost::_connectedDatastores\t2\t50\t51\t\n"
      "QorCapacity\t40000\t250000\t0\t0\t0\t\n"
      "QorCapacity\t41000\t250000\t0\t0\t0\t\n"
      "MapSize:1\nvm-42:4000\nnic1\n"
      "MapSize:0\n"
      "MapSize:2\nnic0\n10000\nnic1\n10000\n"
      "MultiMapSize:1\ndvs-1\nMapSize:1\nuplink1\nnic0\n"
      "MultiMapSize:0\n"
      "QorObject\t12\tHostSystem:host-12\thost 12\n";
   EXPECT_EQ(HostText(*host), expected);

   QorHost loaded;
   EXPECT_EQ(QorTest::ReadText(expected, [&](FILE* f) { loaded.Load(f); }), "");
   // The patch byte of the version is lost.
   EXPECT_EQ(loaded._ozkVersion, 0x60500);
   EXPECT_EQ(loaded._timeSinceLastExitStandby, 5000000000LL);
   EXPECT_EQ(loaded._network2Switch.at("prod net"), "dvs-1");
   EXPECT_EQ(loaded._availPortsPerDvs.at("prod net"), 120);
   ASSERT_TRUE(loaded._netHost);
   EXPECT_EQ(loaded._netHost->_initialVnicToPnicMap.at("vm-42:4000"), "nic1");
   // The net host's id is not part of its record, so it is empty after loading even though it was
   // "host 12" before.
   EXPECT_EQ(loaded._netHost->_id, "");
   EXPECT_EQ(loaded.GetName(), "host 12");
   // Not written: defaults after loading.
   EXPECT_FALSE(loaded._isFailoverHost);
   EXPECT_EQ(loaded._ftLoggingCapacityMbps, 0u);
   // The lost patch byte and id do not show here, since neither was in the text to begin with.
   EXPECT_EQ(HostText(loaded), expected);
}

TEST(QorHostRecords, DamagedRecordsRaise)
{
   // Each entry names the damage, the piece of the default text to find and its replacement. A
   // minor version of 256 must be refused because it does not fit its byte: added in place, it
   // would carry into the major version and turn 4.256 into 5.0.
   const QorTest::Damage damages[] = {
      {"host state 0", "QorHost\t0\t1\t", "QorHost\t0\t0\t"},
      {"host state 7", "QorHost\t0\t1\t", "QorHost\t0\t7\t"},
      {"automation level 5", "\t3\t0\t0\t4.0", "\t5\t0\t0\t4.0"},
      {"version without minor", "\t4.0\t", "\t4\t"},
      {"minor version above a byte", "\t4.0\t", "\t4.256\t"},
      {"network count absurd", "_network2Switch\t0\n", "_network2Switch\t99999999999\n"},
      {"datastore ids missing", "_connectedDatastores\t0\t\n", "_connectedDatastores\t3\t7\t\n"},
      {"net host announced but absent", "\t0\t0\t0\n", "\t0\t1\t0\n"},
      {"capacity field not a number", "QorCapacity\t0\t0", "QorCapacity\tx\t0"},
   };
   // Every read starts with a new host, so values left by a load that failed halfway cannot
   // influence the next one.
   auto read = [](FILE* f) { QorHost().Load(f); };
   QorTest::ExpectDamagesRaise(kDefaultHost, damages, read);
   // The rich text is used here so that cuts also fall inside map entries and the net host block.
   // The lower bound on the count keeps the check from passing after trying hardly any cuts.
   EXPECT_GT(QorTest::ExpectEveryCutRaises(HostText(*RichHost()), read), 20u);
}
