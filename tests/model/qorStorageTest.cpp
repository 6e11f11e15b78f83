// Datastores, virtual disks and disk backing chains: the chain operations,
// sharing of files between disks on a datastore, and the disk and datastore
// records (golden text, the chain order quirk, round trips, damaged input).

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/base/qorException.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// Returns the text that Dump writes for one disk. The tests use it both as the value to compare
// and as the input of a later Load.
std::string DiskText(const QorDisk& disk)
{
   return QorTest::WriteText([&](FILE* f) { disk.Dump(f); });
}

std::string DatastoreText(const QorDatastore& ds)
{
   return QorTest::WriteText([&](FILE* f) { ds.Dump(f); });
}

// The content ids along the chain from the disk's backing.
std::vector<std::string> Chain(const QorDisk& disk)
{
   // Follows _parent from the disk's own backing until it is null, so a disk without backing gives
   // an empty list. An entry such as "c2@1" pairs the content id with the depth stored in that
   // backing. The depth is not counted here, so a chain whose depths have not been worked out yet
   // shows up as "@0" all along.
   std::vector<std::string> ids;
   for (const QorDiskBacking* b = disk._backing.GetPtr(); b != nullptr; b = b->_parent.GetPtr()) {
      ids.push_back(b->_contentId + "@" + std::to_string(b->_depth));
   }
   return ids;
}

// root <- mid <- top, sizes 4000, 500, 300.
Ref<QorDisk> DiskWithChain(int diskId, const std::string& topId, Ref<QorDiskBacking> mid = nullptr)
{
   // Without a mid, the disk gets a base chain of its own. A caller that passes one puts the new
   // top file on the very same objects, which is how two disks come to share c2 and c1.
   if (!mid) {
      Ref<QorDiskBacking> root = MakeRef<QorDiskBacking>("c1", "[ds] base.vmdk", 4000);
      mid = MakeRef<QorDiskBacking>("c2", "[ds] delta.vmdk", 500, root);
   }
   // The new disk is 10240 MB in size and lives on datastore 50. SetDiskBacking then takes the 300
   // MB top file into account, leaving 9940 MB uncommitted.
   Ref<QorDisk> disk = MakeRef<QorDisk>(diskId, 7, QOR_INVALID_ID, 50, 10240);
   disk->SetDiskBacking(MakeRef<QorDiskBacking>(topId, "[ds] " + topId + ".vmdk", 300, mid));
   return disk;
}

} // namespace

TEST(QorDisk, BackingChainsAndTargets)
{
   Ref<QorDisk> disk = DiskWithChain(2000, "c3");
   // A root has depth 0 and a child is one deeper than its parent, so the top of a chain of three
   // files stands at 2.
   EXPECT_EQ(Chain(*disk), (std::vector<std::string>{"c3@2", "c2@1", "c1@0"}));
   // Only the 300 MB of the top file are subtracted. The 500 and 4000 MB of the files beneath it
   // do not count.
   EXPECT_EQ(disk->_uncommittedMB, 10240 - 300);
   EXPECT_EQ(disk->_backing->_parent->_children, 1);

   // The destination datastore is the answer while a disk is hot migrating or powering on. In the
   // other states listed here, the current datastore still is.
   struct Case {
      ZynQorVmState state;
      QorId target;
   } cases[] = {
      {QOR_VM_HOT_MIGRATING, 51}, {QOR_VM_POWERING_ON, 51}, {QOR_VM_POWERED_ON, 50},
      {QOR_VM_POWERED_OFF, 50},   {QOR_NUM_VALID_VM_STATES, 50},
   };
   for (const Case& c : cases) {
      disk->_diskState = c.state;
      // The destination, 51, differs from the current datastore, 50, so the returned id tells
      // which of the two was picked.
      disk->_dstDatastoreId = 51;
      EXPECT_EQ(disk->GetTargetDatastoreId(), c.target) << c.state;
   }
}

// The uncommitted size is the disk's size less its newest file's, computed
// without overflow and saturated to the int range.
TEST(QorDisk, UncommittedSizeIsComputedIn64Bits)
{
   const struct {
      int diskSizeMB;
      int fileSizeMB;
      int uncommittedMB;
   } cases[] = {
      {10240, 300, 9940},
      {100, 300, -200},
      {-2000000000, 2000000000, INT32_MIN},
      {2000000000, -2000000000, INT32_MAX},
   };
   // Row two shows that a file larger than its disk gives a negative result, not zero. In row
   // three the exact difference is -4000000000, below what an int holds, so it ends at INT32_MIN.
   // Row four gives 4000000000 and ends at INT32_MAX.
   for (const auto& c : cases) {
      QorDisk disk(2000, 20, 7, 40, c.diskSizeMB);
      disk.SetDiskBacking(MakeRef<QorDiskBacking>("cid", "[ds] a.vmdk", c.fileSizeMB));
      EXPECT_EQ(disk._uncommittedMB, c.uncommittedMB) << c.diskSizeMB << " - " << c.fileSizeMB;
   }
}

// The map is keyed by content id and holds a set of backings for each key. Two backings with the
// same content id but different paths are both kept, while adding the same object again changes
// nothing: three calls leave one key with two entries.
TEST(QorDatastore, AddDiskBackingStoresEachObjectOnce)
{
   QorDatastore ds;
   Ref<QorDiskBacking> a = MakeRef<QorDiskBacking>("c1", "[ds] a.vmdk", 10);
   Ref<QorDiskBacking> b = MakeRef<QorDiskBacking>("c1", "[ds] b.vmdk", 10);
   ds.AddDiskBacking(a);
   ds.AddDiskBacking(a);
   ds.AddDiskBacking(b);
   ASSERT_EQ(ds._contentIdMap.size(), 1u);
   EXPECT_EQ(ds._contentIdMap.at("c1").size(), 2u);
   // The set is walked in the order the backings were made.
   EXPECT_EQ(*ds._contentIdMap.at("c1").begin(), a);

   // A lookup succeeds only if content id and path both match, and then hands the backing out
   // through the last argument. Here c1 with an unknown path fails, and so does a known path under
   // c9.
   Ref<QorDiskBacking> found;
   EXPECT_TRUE(ds.HasContentId("c1", "[ds] b.vmdk", found));
   EXPECT_EQ(found, b);
   EXPECT_FALSE(ds.HasContentId("c1", "[ds] c.vmdk", found));
   EXPECT_FALSE(ds.HasContentId("c9", "[ds] a.vmdk", found));
}

// ------------------------------------------------------------------ disks

namespace {

// The exact text of a disk that nothing has been set on. The number 18446744073709551615 is 2^64 -
// 1, the largest unsigned 64-bit value, and an empty string is written as the word EMPTY_STRING.
// The damage table further down searches this text for pieces such as the three sizes followed by
// state 8, so a change of layout here must be carried over there.
const char* const kDefaultDisk =
   "QorDisk\t0\t18446744073709551615\t18446744073709551615\t18446744073709551615\t18446744073709551615\t0\t0\t0\t8\t"
   "18446744073709551615\t1\t1\t0\t0\t0\t0\tEMPTY_STRING\n"
   "QorDisk::_affineDisks\t0\n"
   "QorDisk::_incompatibleDisks\t0\n"
   "QorDisk::_requiredFeatures\t0\n"
   "QorDisk::_moveOption\t6\n"
   "QorDisk::_backing\t0\n"
   "QorDisk::_isProfileChange\t0\n"
   "QorDisk::_isGuxDisk\t0\n"
   "QorDisk::_guxDiskId\tEMPTY_STRING\n"
   "QorDisk::_profileId\tEMPTY_STRING\n";

} // namespace

TEST(QorDiskRecords, DefaultDiskGoldenText)
{
   QorDisk disk;
   EXPECT_EQ(DiskText(disk), kDefaultDisk);
   QorDisk loaded;
   EXPECT_EQ(QorTest::ReadText(kDefaultDisk, [&](FILE* f) { loaded.Load(f); }), "");
   // Dumping the loaded disk again compares all written fields at once, so a field that Load drops
   // or misplaces shows up as a difference in the text.
   EXPECT_EQ(DiskText(loaded), kDefaultDisk);
   EXPECT_EQ(loaded._disableReason, NoReason);
}

TEST(QorDiskRecords, IdListsHaveNoLineEnd)
{
   QorDisk disk;
   // The ids are given out of order on purpose: the set sorts them, so 5 is written before 9.
   disk._affineDisks = {9, 5};
   disk._requiredFeatures = {SpaceEfficientSparse};
   const std::string text = DiskText(disk);
   // The count ends its own line, then each id follows a tab, and nothing closes the list. The
   // next label therefore touches the last number, as in "9QorDisk::_incompatibleDisks", and Load
   // has to end the number at the first character that is not a digit.
   EXPECT_NE(text.find("QorDisk::_affineDisks\t2\n\t5\t9QorDisk::_incompatibleDisks\t0\n"
                       "QorDisk::_requiredFeatures\t1\n\t3QorDisk::_moveOption\t6\n"),
             std::string::npos);
   QorDisk loaded;
   EXPECT_EQ(QorTest::ReadText(text, [&](FILE* f) { loaded.Load(f); }), "");
   EXPECT_EQ(loaded._affineDisks, (std::set<QorId>{5, 9}));
   EXPECT_EQ(loaded._requiredFeatures, (std::set<QorStorageFeature>{SpaceEfficientSparse}));
}

TEST(QorDiskRecords, ChainIsWrittenNewestFirstAndReadBackRootFirst)
{
   Ref<QorDisk> disk = DiskWithChain(2000, "c3");
   // The name and the profile id contain spaces. Each is the last item on its line, so the reader
   // must take it up to the line end and not stop at a space.
   disk->_name = "Hard disk 1";
   // This field is written behind the label _isProfileChange with its value unchanged, so true
   // appears as 1.
   disk->_noProfileChange = true;
   disk->_profileId = "gold policy";
   const std::string text = DiskText(*disk);
   EXPECT_NE(text.find("\tHard disk 1\n"), std::string::npos);
   EXPECT_NE(text.find("QorDisk::_backing\t3\n"
                       "QorDiskBacking\t300\tc3\n[ds] c3.vmdk\n"
                       "QorDiskBacking\t500\tc2\n[ds] delta.vmdk\n"
                       "QorDiskBacking\t4000\tc1\n[ds] base.vmdk\n"
                       "QorDisk::_isProfileChange\t1\n"),
             std::string::npos);
   EXPECT_NE(text.find("QorDisk::_profileId\tgold policy\n"), std::string::npos);

   QorDisk loaded;
   EXPECT_EQ(QorTest::ReadText(text, [&](FILE* f) { loaded.Load(f); }), "");
   // Load links the files in the order it reads them, so the first one read, c3, ends up as the
   // last parent and c1 becomes the disk's backing. Depths stay at 0 until the chain is turned
   // round.
   EXPECT_EQ(Chain(loaded), (std::vector<std::string>{"c1@0", "c2@0", "c3@0"}));
   EXPECT_TRUE(loaded._noProfileChange);
   EXPECT_EQ(loaded._profileId, "gold policy");

   // Written again before the chain is turned back, the count still matches
   // the files written, so the dump stays readable.
   const std::string reversed = DiskText(loaded);
   EXPECT_NE(reversed.find("QorDisk::_backing\t3\nQorDiskBacking\t4000\tc1\n"), std::string::npos);
   QorDisk again;
   EXPECT_EQ(QorTest::ReadText(reversed, [&](FILE* f) { again.Load(f); }), "");

   // Turning the chain round makes c3 the disk's backing again and works out depths and child
   // counts. Code that relies on the newest file being first must run after this step.
   loaded.FixupBackingChains();
   EXPECT_EQ(Chain(loaded), (std::vector<std::string>{"c3@2", "c2@1", "c1@0"}));
   EXPECT_EQ(loaded._backing->_parent->_children, 1);
   EXPECT_EQ(DiskText(loaded), text);
}

TEST(QorDatastore, AttachDiskBackingsSharesFilesBetweenDisks)
{
   // Two disks on top of one shared base chain, written and read back.
   Ref<QorDisk> first = DiskWithChain(2000, "c3");
   // In memory both disks share c2 and c1, but each dump holds a full chain. Loading the two texts
   // thus creates separate copies of the shared files, which attaching has to bring together
   // again.
   Ref<QorDisk> second = DiskWithChain(2001, "c4", first->_backing->_parent);
   Ref<QorDisk> loaded[2] = {MakeRef<QorDisk>(), MakeRef<QorDisk>()};
   std::string texts[2] = {DiskText(*first), DiskText(*second)};
   for (int i = 0; i < 2; i++) {
      QorTest::ReadText(texts[i], [&](FILE* f) { loaded[i]->Load(f); });
      // Cleared so that the 9940 MB expected further down can only come from the attach step and
      // not from Load.
      loaded[i]->_uncommittedMB = 0;
   }

   QorDatastore ds;
   // The chains go in just as Load left them, root first, with no FixupBackingChains call before.
   // Attaching turns them round itself and puts files the datastore already knows in place of the
   // disk's own copies.
   ds.AttachDiskBackings(loaded[0].GetPtr());
   ds.AttachDiskBackings(loaded[1].GetPtr());
   EXPECT_EQ(Chain(*loaded[0]), (std::vector<std::string>{"c3@2", "c2@1", "c1@0"}));
   EXPECT_EQ(Chain(*loaded[1]), (std::vector<std::string>{"c4@2", "c2@1", "c1@0"}));
   // This compares the references, so both disks must point to one c2 object and not to two equal
   // ones.
   EXPECT_EQ(loaded[0]->_backing->_parent, loaded[1]->_backing->_parent);
   // c2 has c3 and c4 on top of it. c1 keeps a single child because the second copy of c2 was not
   // linked to it as well.
   EXPECT_EQ(loaded[0]->_backing->_parent->_children, 2);
   EXPECT_EQ(loaded[0]->_backing->_parent->_parent->_children, 1);
   // Six file records were read, three for each disk, but only c1, c2, c3 and c4 remain as content
   // ids.
   EXPECT_EQ(ds._contentIdMap.size(), 4u);
   // The uncommitted size follows the newest file again.
   EXPECT_EQ(loaded[1]->_uncommittedMB, 10240 - 300);
   for (int i = 0; i < 2; i++) {
      // Sharing leaves no trace in the text: each disk still writes its whole chain, exactly as
      // before loading.
      EXPECT_EQ(DiskText(*loaded[i]), texts[i]);
   }

   // A disk without backing is left alone.
   QorDisk bare;
   ds.AttachDiskBackings(&bare);
   EXPECT_TRUE(bare._backing.IsNull());
}

TEST(QorDiskRecords, DamagedRecordsRaise)
{
   // Each row names the damage, the piece of the default text to look for and what replaces it.
   // The state and move option rows try values just outside the accepted range. In the chain rows
   // the count promises more files than follow, and a count of 1000000000 must end in an exception
   // as well. The label row changes the case of one letter, so labels have to match exactly.
   const QorTest::Damage damages[] = {
      {"disk state 0", "\t0\t0\t0\t8\t", "\t0\t0\t0\t0\t"},
      {"disk state 9", "\t0\t0\t0\t8\t", "\t0\t0\t0\t9\t"},
      {"feature 5", "_requiredFeatures\t0\n", "_requiredFeatures\t1\n\t5"},
      {"move option 7", "_moveOption\t6", "_moveOption\t7"},
      {"chain files missing", "_backing\t0\n", "_backing\t2\nQorDiskBacking\t1\tc\np\n"},
      {"absurd chain length", "_backing\t0\n", "_backing\t1000000000\n"},
      {"affine id not a number", "_affineDisks\t0\n", "_affineDisks\t1\n\tx"},
      {"label changed", "QorDisk::_isGuxDisk", "QorDisk::_isGuxdisk"},
      // Sizes are megabytes, never negative.
      {"negative committed size", "\t0\t0\t0\t8\t", "\t-1\t0\t0\t8\t"},
      {"negative disk size", "\t0\t0\t0\t8\t", "\t0\t0\t-2147483648\t8\t"},
      {"negative file size", "_backing\t0\n", "_backing\t1\nQorDiskBacking\t-1\tc\np\n"},
   };
   // A fresh disk is used for each read, so nothing left behind by one failed Load can affect the
   // next.
   auto read = [](FILE* f) { QorDisk().Load(f); };
   QorTest::ExpectDamagesRaise(kDefaultDisk, damages, read);
   // Filled lists and a chain of three files let the cuts fall inside those parts too, which are
   // empty in the default record.
   Ref<QorDisk> rich = DiskWithChain(2000, "c3");
   rich->_affineDisks = {5, 9};
   rich->_requiredFeatures = {SparseDisk};
   EXPECT_GT(QorTest::ExpectEveryCutRaises(DiskText(*rich), read), 10u);
}

// ------------------------------------------------------------- datastores

namespace {

// The exact text of a datastore that nothing has been set on. Unlike the id lists of a disk, the
// lists here end with a tab and a line end even when empty. The QorObject line with id, reference
// and name comes last.
const char* const kDefaultDatastore = "QorDatastore\t-1\t-1\t-1\t-1\t1\t0.000000\t0\t0\t0\t0\t0\t60\t0\n"
                                      "QorDatastore::_url\tEMPTY_STRING\n"
                                      "QorDatastore::_vmIds\t0\t\n"
                                      "QorDatastore::_dedupeBackingId\tSwyxNoId\n"
                                      "QorDatastore::_thinProvBackingId\tSwyxNoId\n"
                                      "QorDatastore::_correlatedDatastores\t0\t\n"
                                      "QorDatastore::_connectedHosts\t0\t\n"
                                      "QorDatastore::_haMasters\t0\t\n"
                                      "QorDatastore::_supportedFeatures\t0\t\n"
                                      "QorDatastore::_szabrixCostTable\t0\n"
                                      "QorDatastore::_supportedProfiles\t0\n"
                                      "QorObject\t18446744073709551615\tNULL_MOREF\tEMPTY_STRING\n";

Ref<QorDatastore> RichDatastore()
{
   Ref<QorDatastore> ds =
      MakeRef<QorDatastore>(50, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::Datastore>(), "datastore-50"), "ds 1");
   ds->_usedMB = 400000;
   ds->_capacityMB = 1000000;
   // This is 2^36, too large for 32 bits, so a narrower type anywhere on the way out or back would
   // change it.
   ds->_maxFileSize = 68719476736LL;
   ds->_freeSpaceThresholdMB = 50000;
   ds->_dstate = QOR_HOST_GOING_DOWN;
   ds->_huzoCongestionThreshold = 30.5;
   ds->_useOnlyasSource = 1;
   ds->_baseSnapshotPresent = true;
   ds->_isTrackedForAuto = true;
   ds->_userReservedIops = 2000;
   ds->_reservedIopsPercent = 75;
   ds->_url = "ds:///vmfs/volumes/5a1b/";
   // 0x80000005 is 2147483653, just above the largest signed 32-bit value, so it would turn
   // negative if ids passed through an int. It is written after 3 because the ids are sorted.
   ds->_vmIds = {0x80000005, 3};
   ds->_dedupeBackingId = "dedupe-1";
   ds->_correlatedDatastores = {51};
   ds->_connectedHosts = {11, 12};
   ds->_haMasters = {11};
   ds->_supportedFeatures = {ThinProvisioned, HomeDiskHAProtected};
   ds->_szabrixCostTable[COST_TRIVIAL] = {51, 52};
   // A cost level without ids is still an entry of the table. It must be written with a count of 0
   // and still be there after loading.
   ds->_szabrixCostTable[COST_VERY_HIGH] = {};
   ds->_supportedProfiles = {"silver", "gold"};
   ds->AddDiskBacking(MakeRef<QorDiskBacking>("c1", "[ds] base.vmdk", 4000)); // not written
   return ds;
}

} // namespace

TEST(QorDatastoreRecords, DefaultDatastoreGoldenText)
{
   QorDatastore ds;
   EXPECT_EQ(ds._dedupeBackingId, "SwyxNoId");
   EXPECT_EQ(ds._reservedIopsPercent, 60);
   EXPECT_EQ(DatastoreText(ds), kDefaultDatastore);
   QorDatastore loaded;
   EXPECT_EQ(QorTest::ReadText(kDefaultDatastore, [&](FILE* f) { loaded.Load(f); }), "");
   // The word EMPTY_STRING in the text must come back as an empty string and not as those letters.
   EXPECT_EQ(loaded._url, "");
   EXPECT_EQ(DatastoreText(loaded), kDefaultDatastore);
}

TEST(QorDatastoreRecords, RichDatastoreGoldenTextAndRoundTrip)
{
   Ref<QorDatastore> ds = RichDatastore();
   const std::string expected =
      "QorDatastore\t400000\t1000000\t68719476736\t50000\t2\t30.500000\t1\t1\t0\t1\t2000\t75\t2\n"
      "QorDatastore::_url\tds:///vmfs/volumes/5a1b/\n"
      "QorDatastore::_vmIds\t2\t3\t2147483653\t\n"
      "QorDatastore::_dedupeBackingId\tdedupe-1\n"
      "QorDatastore::_thinProvBackingId\tSwyxNoId\n"
      "QorDatastore::_correlatedDatastores\t1\t51\t\n"
      "QorDatastore::_connectedHosts\t2\t11\t12\t\n"
      "QorDatastore::_haMasters\t1\t11\t\n"
      "QorDatastore::_supportedFeatures\t2\t0\t4\t\n"
      "QorDatastore::_szabrixCostTable\t2\n"
      "0\t0\t\n"
      "3\t2\t51\t52\t\n"
      "QorDatastore::_supportedProfiles\t2\n"
      "QorDatastore::profile\tgold\n"
      "QorDatastore::profile\tsilver\n"
      "QorObject\t50\tDatastore:datastore-50\tds 1\n";
   // The cost table comes out in order of level number, so COST_VERY_HIGH, which is 0, precedes
   // COST_TRIVIAL, which is 3. Profiles are sorted by name, which puts gold before silver.
   EXPECT_EQ(DatastoreText(*ds), expected);

   QorDatastore loaded;
   EXPECT_EQ(QorTest::ReadText(expected, [&](FILE* f) { loaded.Load(f); }), "");
   EXPECT_DOUBLE_EQ(loaded._huzoCongestionThreshold, 30.5);
   EXPECT_EQ(loaded._maxFileSize, 68719476736LL);
   EXPECT_EQ(loaded._dstate, QOR_HOST_GOING_DOWN);
   EXPECT_EQ(loaded._szabrixCostTable.size(), 2u);
   EXPECT_TRUE(loaded._szabrixCostTable.at(COST_VERY_HIGH).empty());
   // The record does not carry the backing added in RichDatastore. After a load the map fills only
   // as disks are attached or backings are added.
   EXPECT_TRUE(loaded._contentIdMap.empty());
   EXPECT_EQ(DatastoreText(loaded), expected);
}

TEST(QorDatastoreRecords, FlagsReadTrueWhenNotZero)
{
   std::string text = kDefaultDatastore;
   // The 13 characters replaced are four flags, the reserved iops and the 60 percent. The second
   // and third flags become 2 and 3 and must read as true, while the fourth stays 0 and must read
   // as false.
   text.replace(text.find("\t0\t0\t0\t0\t0\t60"), 13, "\t0\t2\t3\t0\t0\t60");
   QorDatastore ds;
   QorTest::ReadText(text, [&](FILE* f) { ds.Load(f); });
   EXPECT_TRUE(ds._baseSnapshotPresent);
   EXPECT_TRUE(ds._isUsedByPyl);
   EXPECT_FALSE(ds._isTrackedForAuto);
}

TEST(QorDatastoreRecords, DamagedRecordsRaise)
{
   // The state and threshold rows search for the last -1 together with the values after it,
   // because a lone 0 or 1 would match elsewhere. In "cost ids missing", level 2 announces three
   // ids but only one follows.
   const QorTest::Damage damages[] = {
      {"datastore state 0", "\t-1\t1\t0.000000", "\t-1\t0\t0.000000"},
      {"datastore state 7", "\t-1\t1\t0.000000", "\t-1\t7\t0.000000"},
      {"threshold not a number", "\t0.000000", "\tnan?"},
      {"threshold NaN", "\t-1\t1\t0.000000", "\t-1\t1\tnan"},
      {"threshold infinite", "\t-1\t1\t0.000000", "\t-1\t1\tinf"},
      {"feature 6", "_supportedFeatures\t0\t", "_supportedFeatures\t1\t6\t"},
      {"cost level 7", "_szabrixCostTable\t0\n", "_szabrixCostTable\t1\n7\t0\t\n"},
      {"cost ids missing", "_szabrixCostTable\t0\n", "_szabrixCostTable\t1\n2\t3\t5\t\n"},
      {"profiles missing", "_supportedProfiles\t0\n", "_supportedProfiles\t2\nQorDatastore::profile\tgold\n"},
      {"negative id count", "_haMasters\t0\t", "_haMasters\t-2\t"},
   };
   auto read = [](FILE* f) { QorDatastore().Load(f); };
   QorTest::ExpectDamagesRaise(kDefaultDatastore, damages, read);
   EXPECT_GT(QorTest::ExpectEveryCutRaises(DatastoreText(*RichDatastore()), read), 10u);
}

// The storage statistics records refuse reals that are NaN or infinite,
// which no later conversion or comparison handles.
TEST(QorStorageStatsRecords, NonFiniteValuesRaise)
{
   // The three record types are handled through a pair of functions for writing and reading, so
   // one loop serves them all. The last member is the label in front of the value to spoil.
   const struct {
      const char* what;
      std::function<void(FILE*)> write;
      std::function<void(FILE*)> read;
      const char* from;
   } records[] = {
      {"datastore", [](FILE* f) { QorDataStoreStats().Dump(f); }, [](FILE* f) { QorDataStoreStats().Load(f); },
       "latW:"},
      {"datastore slope", [](FILE* f) { QorDataStoreStats().Dump(f); }, [](FILE* f) { QorDataStoreStats().Load(f); },
       "slope:"},
      {"datastore intercept", [](FILE* f) { QorDataStoreStats().Dump(f); },
       [](FILE* f) { QorDataStoreStats().Load(f); }, "intercept:"},
      {"disk", [](FILE* f) { QorTulkStats().Dump(f); }, [](FILE* f) { QorTulkStats().Load(f); }, "oioW:"},
      {"disk space rate", [](FILE* f) { QorTulkStats().Dump(f); }, [](FILE* f) { QorTulkStats().Load(f); },
       "SpaceCommittedAverageRate:"},
      {"vm", [](FILE* f) { QorVmCpuMemStats().Dump(f); }, [](FILE* f) { QorVmCpuMemStats().Load(f); },
       "cpuactive:"},
   };
   for (const auto& r : records) {
      SCOPED_TRACE(r.what);
      const std::string good = QorTest::WriteText(r.write);
      {
         // The untouched text has to load first. Otherwise the exceptions expected below could
         // come from something other than the spoiled value.
         QorTest::TextInput in(good);
         EXPECT_NO_THROW(r.read(in.File()));
      }
      const size_t at = good.find(r.from);
      ASSERT_NE(at, std::string::npos);
      const size_t value = at + std::strlen(r.from);
      // The value runs from the end of its label to the next tab or line end. Only that stretch is
      // replaced, so the rest of the record stays valid.
      const size_t end = good.find_first_of("\t\n", value);
      // The third text looks like an ordinary number, but 1e400 is beyond the largest double,
      // about 1.8e308, and converts to infinity. Looking for the words nan and inf alone would let
      // it through.
      for (const char* hostile : {"nan", "-inf", "1e400"}) {
         std::string text = good;
         text.replace(value, end - value, hostile);
         QorTest::TextInput in(text);
         EXPECT_THROW(r.read(in.File()), QorException) << hostile;
      }
   }
}

// The engine reads the reals a dump gives back: every real of the storage
// records reads back as the value written, bit for bit, whether it came from
// a float (a datastore model read from the simulator's input as 0.8f) or a
// double with more digits than "%f" keeps. A value "%f" writes exactly keeps
// its text.
TEST(QorStorageStatsRecords, RealsReadBackAsWritten)
{
   const double fromFloat = static_cast<double>(0.8f); // 0.800000011920929...
   const double third = 1.0 / 3.0;
   // With six decimals this would be written as 0.000000 and come back as zero.
   const double tiny = 1.25e-7;

   QorDataStoreStats ds;
   ds.slope = fromFloat;
   ds.intercept = third;
   // Each array gets its value in a different slot, so a mix-up of arrays or positions cannot go
   // unnoticed. The loop below also compares the slots left at their defaults.
   ds.oioRead[0] = tiny;
   ds.oioWrite[1] = 1e9 + third;
   ds.latRead[2] = fromFloat;
   ds.latWrite[3] = -third;
   ds.vmObservedLatency[4] = 1.5;
   QorDataStoreStats dsBack;
   const std::string dsText = QorTest::WriteText([&](FILE* f) { ds.Dump(f); });
   EXPECT_EQ(QorTest::ReadText(dsText, [&](FILE* f) { dsBack.Load(f); }), "");
   EXPECT_EQ(dsBack.slope, ds.slope);
   EXPECT_EQ(dsBack.intercept, ds.intercept);
   for (int p = 0; p < NUM_PERCENTILES; ++p) {
      EXPECT_EQ(dsBack.oioRead[p], ds.oioRead[p]) << p;
      EXPECT_EQ(dsBack.oioWrite[p], ds.oioWrite[p]) << p;
      EXPECT_EQ(dsBack.latRead[p], ds.latRead[p]) << p;
      EXPECT_EQ(dsBack.latWrite[p], ds.latWrite[p]) << p;
      EXPECT_EQ(dsBack.vmObservedLatency[p], ds.vmObservedLatency[p]) << p;
   }
   EXPECT_NE(dsText.find("vmLat:1.500000\n"), std::string::npos) << dsText;

   QorTulkStats disk;
   disk.oioRead[0] = 1.2345678f;
   disk.oioWrite[2] = 3e-7f;
   disk.spaceCommittedAvgRate = third;
   QorTulkStats diskBack;
   const std::string diskText = QorTest::WriteText([&](FILE* f) { disk.Dump(f); });
   EXPECT_EQ(QorTest::ReadText(diskText, [&](FILE* f) { diskBack.Load(f); }), "");
   for (int p = 0; p < NUM_PERCENTILES; ++p) {
      EXPECT_EQ(diskBack.oioRead[p], disk.oioRead[p]) << p;
      EXPECT_EQ(diskBack.oioWrite[p], disk.oioWrite[p]) << p;
   }
   EXPECT_EQ(diskBack.spaceCommittedAvgRate, disk.spaceCommittedAvgRate);

   QorVmCpuMemStats vm;
   vm.cpuactive[1] = 3.1415927f;
   vm.memactive[3] = 0.1f;
   QorVmCpuMemStats vmBack;
   const std::string vmText = QorTest::WriteText([&](FILE* f) { vm.Dump(f); });
   EXPECT_EQ(QorTest::ReadText(vmText, [&](FILE* f) { vmBack.Load(f); }), "");
   for (int p = 0; p < NUM_PERCENTILES; ++p) {
      EXPECT_EQ(vmBack.cpuactive[p], vm.cpuactive[p]) << p;
      EXPECT_EQ(vmBack.memactive[p], vm.memactive[p]) << p;
   }

   QorDatastore store;
   // The product is about 24.00000036. Six decimals would turn it into 24.000000, so the datastore
   // record needs the longer form for its threshold as well.
   store._huzoCongestionThreshold = fromFloat * 30.0;
   QorDatastore storeBack;
   EXPECT_EQ(QorTest::ReadText(DatastoreText(store), [&](FILE* f) { storeBack.Load(f); }), "");
   EXPECT_EQ(storeBack._huzoCongestionThreshold, store._huzoCongestionThreshold);
}
