// vNIC reservations: ordering of a VM's vNICs, placement of vNICs on pNICs,
// adding and removing VMs on a host, and the net VM and net host records.

#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include <gtest/gtest.h>

using Brakvel::MakeRef;
using Brakvel::Ref;
using Map = QorNetHost::PnicCapacityMap;

namespace {

// Renders the vNICs in their stored order as identifier/reservation, for example "vm-7:2/300", so
// one comparison checks order, naming and amounts.
std::vector<std::string> Ids(const QorNetVm& vm)
{
   std::vector<std::string> ids;
   for (const auto& v : vm._vnics) {
      ids.push_back(v->_vnicIdentifier + "/" + std::to_string(v->GetReservation()));
   }
   return ids;
}

// The vNIC's identifier is the VM name followed by its key 0, so VM "big" owns vNIC "big0". Tests
// look up placements under that name.
Ref<QorNetVm> OneVnicVm(const std::string& name, int64_t reservation, std::vector<std::string> team = {})
{
   Ref<QorNetVm> vm = MakeRef<QorNetVm>(name);
   vm->AddVnic(0, reservation, DVS, team, "sw", "net");
   return vm;
}

QorNetHost TwoPnicHost(int64_t capA = 1000, int64_t capB = 1000)
{
   return QorNetHost("host1", {{"nic0", capA}, {"nic1", capB}}, {});
}

} // namespace

// Adding 100, 300, 300 and 0 must give the keys in the order 2, 3, 1, 4. Placement handles large
// reservations first, and the stable order on ties keeps its outcome predictable.
TEST(QorNetVm, AddVnicKeepsDescendingOrderAndInsertionOrderOnTies)
{
   QorNetVm vm("vm-7:");
   vm.AddVnic(1, 100, DVS, {}, "sw", "n");
   vm.AddVnic(2, 300, DVS, {}, "sw", "n");
   vm.AddVnic(3, 300, TRZ, {}, "sw", "n");
   vm.AddVnic(4, 0, DVS, {}, "sw", "n");
   EXPECT_EQ(Ids(vm), (std::vector<std::string>{"vm-7:2/300", "vm-7:3/300", "vm-7:1/100", "vm-7:4/0"}));
   EXPECT_EQ(vm.GetTotalReservationMbps(), 700);
   EXPECT_EQ(vm._vnics[1]->_backingSwitchType, TRZ);
   // The list of usable pNICs stays empty until a host translates the VM's team.
   EXPECT_TRUE(vm._vnics[0]->_pnicResources.empty());
}

// The choice goes by free capacity, which is capacity minus used. With 500 used on nic0 and none
// on nic1, the free amounts are 500 and 1000, so nic1 wins. A reservation equal to the free amount
// still fits. When nothing fits, the result is false but the roomiest pNIC is still named, and
// AddVm relies on that to book the vNIC anyway.
TEST(QorNetHost, PlaceVnicTakesRoomiestAllowedPnic)
{
   struct Case {
      const char* what;
      int64_t usedA, usedB, reservation;
      std::vector<std::string> team;
      bool fits;
      const char* pnic;
   } cases[] = {
      {"roomiest first pNIC", 0, 200, 300, {}, true, "nic0"},
      {"team names only the second", 0, 200, 300, {"nic1"}, true, "nic1"},
      {"tie keeps name order", 100, 100, 300, {}, true, "nic0"},
      {"second is roomier", 500, 0, 300, {}, true, "nic1"},
      {"exactly full fits", 0, 700, 1000, {}, true, "nic0"},
      {"too large still names the pNIC", 0, 0, 1200, {}, false, "nic0"},
      {"team names unknown pNICs", 0, 0, 10, {"nic9"}, false, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      QorNetHost host = TwoPnicHost();
      QorVnic vnic("v0", QorVnicResource(c.reservation, {}, "n"), "sw", DVS);
      // PlaceVnic goes by this translated list, not by the uplink team in the resource. An empty
      // list leaves all pNICs of the host open, while a list of unknown names leaves none.
      vnic._pnicResources = c.team;
      // The amounts in use come from the caller, so a check can work on a scratch map without
      // touching the host.
      Map used{{"nic0", c.usedA}, {"nic1", c.usedB}};
      std::string pnic;
      EXPECT_EQ(host.PlaceVnic(vnic, used, pnic), c.fits);
      EXPECT_EQ(pnic, c.pnic);
   }
}

TEST(QorNetHost, VerifyPlacementOnPnicCases)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorNetHost host("host1", {{"nic0", 1000}}, {});
   QorVnic vnic("vmA0", QorVnicResource(300, {}, "n"), "sw", DVS);
   vnic._pnicResources = {"nic0"};

   // A pNIC is refused first of all when the host has no capacity entry for it, whatever the
   // vNIC's own list says.
   EXPECT_FALSE(host.VerifyPlacementOnPnic("nic5", vnic, {}));
   EXPECT_EQ(log.Warnings(), std::vector<std::string>{
                                "pNIC nic5 on host host1 has no capacity. Ignore pNIC for vNIC vmA0 placement"});
   log.Clear();

   // This vNIC has no pNIC list either, yet the warning is about capacity, so the capacity test
   // comes before the test of the list.
   QorVnic big("vmA1", QorVnicResource(1500, {}, "n"), "sw", DVS);
   EXPECT_FALSE(host.VerifyPlacementOnPnic("nic0", big, {}));
   EXPECT_EQ(log.Warnings(), std::vector<std::string>{"vNIC vmA1 reservation 1500 exceeds pnic capacity 1000"});
   log.Clear();

   // A pNIC already in use: capacity decides, the team is not consulted.
   QorVnic noTeam("vmA2", QorVnicResource(300, {}, "n"), "sw", DVS);
   // 700 + 300 fills the 1000 exactly and is accepted; 701 + 300 is one too many. That refusal is
   // silent, as the empty warning list below confirms.
   EXPECT_TRUE(host.VerifyPlacementOnPnic("nic0", noTeam, {{"nic0", 700}}));
   EXPECT_FALSE(host.VerifyPlacementOnPnic("nic0", noTeam, {{"nic0", 701}}));
   // An unused pNIC must be in the vNIC's list.
   EXPECT_TRUE(host.VerifyPlacementOnPnic("nic0", vnic, {}));
   EXPECT_TRUE(log.Warnings().empty());
   EXPECT_FALSE(host.VerifyPlacementOnPnic("nic0", noTeam, {}));
   EXPECT_EQ(log.Warnings(), std::vector<std::string>{"vNIC vmA2 uplink policy has no pNICs"});
}

// For a DVS vNIC, each uplink name is looked up under the vNIC's own switch. Unknown names are
// dropped and the order of the team is kept, so uplink2, uplinkX, uplink1 becomes nic1, nic0. A
// TRZ vNIC ignores its team and takes the list stored for its network. An unknown switch or
// network gives an empty list.
TEST(QorNetHost, UplinkNamesAndTrzNetworksBecomePnicLists)
{
   QorNetHost host = TwoPnicHost();
   host._uplinkNameToPnicMap["sw"] = {{"uplink1", "nic0"}, {"uplink2", "nic1"}};
   host._trzNetworkPnicsMap["overlay"] = {"nic1"};

   QorNetVm vm("vm");
   vm._uplinkNameConversion = true;
   // The reservations fall from 30 to 5, so the sorted order equals the order of adding and the
   // indexes below match the keys.
   vm.AddVnic(1, 30, DVS, {"uplink2", "uplinkX", "uplink1"}, "sw", "net");
   vm.AddVnic(2, 20, DVS, {"uplink1"}, "otherSwitch", "net");
   vm.AddVnic(3, 10, TRZ, {"ignored"}, "sw", "overlay");
   vm.AddVnic(4, 5, TRZ, {"ignored"}, "sw", "unknownNet");
   host.TranslateAndUpdate(vm);
   EXPECT_EQ(vm._vnics[0]->_pnicResources, (std::vector<std::string>{"nic1", "nic0"}));
   EXPECT_TRUE(vm._vnics[1]->_pnicResources.empty());
   EXPECT_EQ(vm._vnics[2]->_pnicResources, (std::vector<std::string>{"nic1"}));
   EXPECT_TRUE(vm._vnics[3]->_pnicResources.empty());

   // Without conversion the team is taken as device names.
   vm._uplinkNameConversion = false;
   // Translating again replaces the earlier list instead of adding to it.
   host.TranslateAndUpdate(vm);
   EXPECT_EQ(vm._vnics[0]->_pnicResources, (std::vector<std::string>{"uplink2", "uplinkX", "uplink1"}));
}

TEST(QorNetHost, CheckVmBooksOnlyTheScratchMap)
{
   // The refusal below is logged at verbose level, so the capture has to take more than warnings.
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorNetHost host = TwoPnicHost(1000, 500);
   Ref<QorNetVm> vm = MakeRef<QorNetVm>("vm");
   vm->AddVnic(1, 800, DVS, {}, "sw", "n");
   vm->AddVnic(2, 400, DVS, {}, "sw", "n");
   Map scratch;
   // The 800 goes to nic0, which leaves 200 there against 500 on nic1, so the 400 goes to nic1.
   // Each vNIC must see what the one before it booked, or both would land on nic0.
   EXPECT_TRUE(host.CheckVm(*vm, scratch));
   EXPECT_EQ(scratch, (Map{{"nic0", 800}, {"nic1", 400}}));
   EXPECT_TRUE(host._pnicUsedCapacityMap.empty());
   EXPECT_TRUE(host._vnicToPnicMap.empty());
   EXPECT_TRUE(host._netVms.empty());

   // The same VM a second time no longer fits.
   EXPECT_FALSE(host.CheckVm(*vm, scratch));
   EXPECT_EQ(log.At(QorLevel::verbose).back(),
             "QorNetHost::CheckVm Unable to place Vm due to insufficient host networking capacity.vnic: vm1");

   Map empty;
   QorNetVm noVnics("idle");
   // A VM without vNICs has nothing to place, so it fits and books nothing.
   EXPECT_TRUE(host.CheckVm(noVnics, empty));
   EXPECT_TRUE(empty.empty());
   // No vNIC here had a reported placement: nothing to warn about.
   EXPECT_TRUE(log.Warnings().empty());
}

TEST(QorNetHost, ReportedPlacementIsTriedFirst)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   // The last argument is the reported placement, vNIC identifier to pNIC. It names a pNIC this
   // host lacks for vmB0.
   QorNetHost host("host1", {{"nic0", 1000}, {"nic1", 1000}}, {{"vmA0", "nic1"}, {"vmB0", "nic7"}});
   // The reported pNIC is kept although nic0 is as roomy.
   Ref<QorNetVm> a = OneVnicVm("vmA", 300, {"nic0", "nic1"});
   host.AddVm(a);
   EXPECT_EQ(host._vnicToPnicMap.at("vmA0"), "nic1");
   EXPECT_TRUE(log.Warnings().empty());

   // A reported pNIC without capacity is ignored with a warning, and the
   // vNIC is placed on the roomiest pNIC.
   Ref<QorNetVm> b = OneVnicVm("vmB", 100);
   host.AddVm(b);
   EXPECT_EQ(log.Warnings(), std::vector<std::string>{
                                "pNIC nic7 on host host1 has no capacity. Ignore pNIC for vNIC vmB0 placement"});
   // vmA has already taken 300 of nic1, so nic0 with its full 1000 free is the roomiest.
   EXPECT_EQ(host._vnicToPnicMap.at("vmB0"), "nic0");
   EXPECT_EQ(host._pnicUsedCapacityMap, (Map{{"nic0", 100}, {"nic1", 300}}));
}

// Follows one host through a series of bookings, where each step depends on the state left by the
// one before. The used map, the recorded placements, the VM list and the violation flags must stay
// in step throughout.
TEST(QorNetHost, AddRemoveAndReAddTrackUsedCapacityAndViolations)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorNetHost host = TwoPnicHost();
   Ref<QorNetVm> small = OneVnicVm("small", 400);
   Ref<QorNetVm> big = OneVnicVm("big", 1200);
   Ref<QorNetVm> zero = OneVnicVm("zero", 0);

   host.AddVm(small);
   EXPECT_EQ(host._pnicUsedCapacityMap, (Map{{"nic0", 400}}));
   EXPECT_FALSE(host._reservationViolated);

   // Does not fit anywhere: booked on the roomiest pNIC anyway, and marked.
   host.AddVm(big);
   EXPECT_EQ(host._pnicUsedCapacityMap, (Map{{"nic0", 400}, {"nic1", 1200}}));
   EXPECT_EQ(host._vnicToPnicMap.at("big0"), "nic1");
   EXPECT_TRUE(host._reservationViolated);
   EXPECT_TRUE(big->_reservationViolated);
   EXPECT_FALSE(small->_reservationViolated);
   EXPECT_EQ(log.Warnings(), std::vector<std::string>{
                                "vNIC big0 is violating network reservation on host host1. uuid=sw reservation=1200"});

   host.AddVm(zero);
   EXPECT_EQ(host._netVms.size(), 3u);

   // Removing an innocent VM keeps the host violated.
   host.RemoveVm(small);
   // The used amount drops to 0 but its entry stays in the map.
   EXPECT_EQ(host._pnicUsedCapacityMap, (Map{{"nic0", 0}, {"nic1", 1200}}));
   EXPECT_TRUE(host._reservationViolated);
   EXPECT_TRUE(big->_reservationViolated);

   // Re-adding the small VM now finds nic0 the roomiest.
   host.AddVm(small);
   EXPECT_EQ(host._vnicToPnicMap.at("small0"), "nic0");
   EXPECT_EQ(host._pnicUsedCapacityMap.at("nic0"), 400);

   // Removing the offender clears the host and every VM left on it.
   small->_reservationViolated = true;
   host.RemoveVm(big);
   EXPECT_FALSE(host._reservationViolated);
   EXPECT_FALSE(big->_reservationViolated);
   EXPECT_FALSE(small->_reservationViolated);
   EXPECT_EQ(host._pnicUsedCapacityMap, (Map{{"nic0", 400}, {"nic1", 0}}));
   EXPECT_EQ(host._vnicToPnicMap.count("big0"), 0u);
   ASSERT_EQ(host._netVms.size(), 2u);
   // Removal keeps the order of the others, and the VM that was added again moved to the end, so
   // zero comes before small.
   EXPECT_EQ(host._netVms[0], zero);
   EXPECT_EQ(host._netVms[1], small);

   // A zero reservation keeps its recorded placement.
   host.RemoveVm(zero);
   // Code that reads the placement map must therefore expect entries for vNICs whose VM has
   // already left the host.
   EXPECT_EQ(host._vnicToPnicMap.count("zero0"), 1u);
   EXPECT_EQ(host._netVms.size(), 1u);
}

// With equal pNICs, a takes nic0 and b takes nic1, and both exceed 1000. Removing a frees nic0,
// but nic1 still carries 1300, so the host and b stay marked while the removed VM is cleared.
TEST(QorNetHost, RemoveKeepsViolationWhileAnotherPnicIsOverloaded)
{
   QorNetHost host = TwoPnicHost(1000, 1000);
   Ref<QorNetVm> a = OneVnicVm("a", 1100);
   Ref<QorNetVm> b = OneVnicVm("b", 1300);
   host.AddVm(a);
   host.AddVm(b);
   EXPECT_TRUE(a->_reservationViolated);
   EXPECT_TRUE(b->_reservationViolated);
   host.RemoveVm(a);
   EXPECT_TRUE(host._reservationViolated);
   EXPECT_FALSE(a->_reservationViolated);
   EXPECT_TRUE(b->_reservationViolated);
}

TEST(QorNetHost, CopyKeepsVmsAndFlag)
{
   QorNetHost host = TwoPnicHost();
   Ref<QorNetVm> big = OneVnicVm("big", 1200);
   host.AddVm(big);
   // The copy is taken after the booking, so it has to carry the 1200 on nic0 together with the
   // flag that explains it. Without the flag, a copied host would look as if its reservations were
   // met.
   QorNetHost copy(host);
   EXPECT_TRUE(copy._reservationViolated);
   ASSERT_EQ(copy._netVms.size(), 1u);
   EXPECT_EQ(copy._netVms[0], big);
   EXPECT_EQ(copy._pnicUsedCapacityMap, host._pnicUsedCapacityMap);
}

// ------------------------------------------------------------------ records

namespace {

// The second vNIC has the larger reservation, so it comes first in the record. It also has an
// empty switch id and no team, while the other has a switch id with spaces and two uplinks, which
// covers both forms of each field.
Ref<QorNetVm> RichNetVm()
{
   Ref<QorNetVm> vm = MakeRef<QorNetVm>("vm-12:");
   vm->_uplinkNameConversion = true;
   vm->_reservationViolated = true;
   vm->AddVnic(4000, 250, DVS, {"uplink1", "uplink2"}, "dvs uuid 1", "dvportgroup-5");
   vm->AddVnic(4001, 500, TRZ, {}, "", "overlay-1");
   return vm;
}

} // namespace

TEST(QorNetRecords, NetVmGoldenText)
{
   // The line after _vnics gives the number of vNIC blocks, and each block ends with its own
   // counted list of uplinks. An empty switch id is written as a word and becomes empty again on
   // loading.
   const char* expected = "QorNetVm:1\t1\tvm-12:\n"
                          "_vnics\t2\n"
                          "QorVnic:vm-12:4001\tTRZ\tEMPTY_STRING\n"
                          "QorVnicResource:500\toverlay-1\n"
                          "_uplinkTeam\n"
                          "VectorSize:0\n"
                          "QorVnic:vm-12:4000\tDVS\tdvs uuid 1\n"
                          "QorVnicResource:250\tdvportgroup-5\n"
                          "_uplinkTeam\n"
                          "VectorSize:2\n"
                          "uplink1\n"
                          "uplink2\n";
   Ref<QorNetVm> vm = RichNetVm();
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { vm->Dump(f); }), expected);

   QorNetVm loaded;
   EXPECT_EQ(QorTest::ReadText(expected, [&](FILE* f) { loaded.Load(f); }), "");
   EXPECT_TRUE(loaded._reservationViolated);
   EXPECT_TRUE(loaded._uplinkNameConversion);
   EXPECT_EQ(loaded._vmid, "vm-12:");
   ASSERT_EQ(loaded._vnics.size(), 2u);
   EXPECT_EQ(loaded._vnics[0]->_backingSwitchType, TRZ);
   EXPECT_EQ(loaded._vnics[0]->_switchId, "");
   EXPECT_EQ(loaded._vnics[1]->_switchId, "dvs uuid 1");
   EXPECT_EQ(loaded._vnics[1]->_resource._uplinkTeam, (std::vector<std::string>{"uplink1", "uplink2"}));
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { loaded.Dump(f); }), expected);
}

// A flag counts as set only when the number is exactly 1. Another number such as 2 loads as false
// and raises nothing, unlike text that is not a number.
TEST(QorNetRecords, NetVmFlagsAreTrueOnlyWhenOne)
{
   QorNetVm vm;
   QorTest::ReadText("QorNetVm:2\t0\tvm\n_vnics\t0\n", [&](FILE* f) { vm.Load(f); });
   EXPECT_FALSE(vm._reservationViolated);
   EXPECT_FALSE(vm._uplinkNameConversion);
}

TEST(QorNetRecords, NetHostGoldenTextAndFirstWordValues)
{
   QorNetHost host("host1", {{"nic0", 10000}, {"nic1", 1000}}, {{"vm1", "nic0"}});
   // The reported placement and the current one are separate maps and are written in that order.
   // They differ here so that a mix-up would change the text. The empty pNIC of vm2 needs its own
   // word, because a blank line could not be told from a missing value.
   host._vnicToPnicMap = {{"vm1", "nic0"}, {"vm2", ""}};
   host._uplinkNameToPnicMap["sw1"] = {{"uplink1", "nic0"}};
   // The names are deliberately not in alphabetical order, because the list must keep its own
   // order, unlike the maps with their sorted keys.
   host._trzNetworkPnicsMap["overlay"] = {"nic1", "nic0"};
   host._pnicUsedCapacityMap["nic0"] = 5; // not written
   const char* expected = "MapSize:1\nvm1\nnic0\n"
                          "MapSize:2\nvm1\nnic0\nvm2\nEMPTY_STRING\n"
                          "MapSize:2\nnic0\n10000\nnic1\n1000\n"
                          "MultiMapSize:1\nsw1\nMapSize:1\nuplink1\nnic0\n"
                          "MultiMapSize:1\noverlay\nVectorSize:2\nnic1\nnic0\n";
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { host.Dump(f); }), expected);

   QorNetHost loaded;
   EXPECT_EQ(QorTest::ReadText(expected, [&](FILE* f) { loaded.Load(f); }), "");
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { loaded.Dump(f); }), expected);
   EXPECT_TRUE(loaded._id.empty());
   EXPECT_TRUE(loaded._pnicUsedCapacityMap.empty());

   // A text value with a space reads back as its first word.
   QorNetHost spaced;
   // The rest of the value's line must be skipped as well; otherwise "extra" would be taken for
   // the next label and the load would raise.
   QorTest::ReadText("MapSize:1\nvm1\nnic0 extra words\nMapSize:0\nMapSize:0\nMultiMapSize:0\nMultiMapSize:0\n",
                     [&](FILE* f) { spaced.Load(f); });
   EXPECT_EQ(spaced._initialVnicToPnicMap.at("vm1"), "nic0");
}

TEST(QorNetRecords, DamagedRecordsRaise)
{
   // The number cases sit in the third map, the pNIC capacities, whose values are numbers. There,
   // 10x must be refused as a whole rather than read as 10, and the twenty-digit value exceeds the
   // signed 64-bit maximum of 9223372036854775807.
   const char* damaged[] = {
      "MapSize:1\nvm1\n",                                                 // ends inside the map
      "MapSize:0\nMapSize:0\nMapSize:1\nnic0\n10x\n",                   // not a number
      "MapSize:0\nMapSize:0\nMapSize:1\nnic0\n99999999999999999999\n",  // out of range
      "MapSize:99999999999\n",                                            // absurd count
      "MapSize:-1\n",                                                     // negative count
      "MapSize:0\nMapSize:0\nMapSize:0\nMultiMap:0\n",                   // wrong label
   };
   for (const char* text : damaged) {
      SCOPED_TRACE(text);
      QorNetHost host;
      // Only QorException will do: any other exception type, or a load that ends normally, fails
      // the test.
      EXPECT_THROW(QorTest::ReadText(text, [&](FILE* f) { host.Load(f); }), QorException);
   }
   // Two of these announce more than they hold: three vNICs where the text stops inside the first,
   // and a team of two with one name. Running out of text must raise instead of leaving a shorter
   // list behind.
   const char* damagedVms[] = {
      "QorNetVm:0\t0\tvm\n_vnics\t3\nQorVnic:vm1\tDVS\tsw\n",
      "QorNetVm:0\t0\tvm\n_vnics\t1\nQorVnic:vm1\tDVS\tsw\nQorVnicResource:abc\tnet\n",
      "QorNetVm:x\t0\tvm\n",
      "QorNetVm:0\t0\tvm\n_vnics\t1\nQorVnic:vm1\tDVS\tsw\nQorVnicResource:5\tnet\n_uplinkTeam\nVectorSize:2\nu1\n",
   };
   for (const char* text : damagedVms) {
      SCOPED_TRACE(text);
      QorNetVm vm;
      EXPECT_THROW(QorTest::ReadText(text, [&](FILE* f) { vm.Load(f); }), QorException);
   }
}
