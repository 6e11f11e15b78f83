// String fields of the dump records. A rest-of-line field keeps every value
// byte for byte through write -> read -> write (leading blanks, blanks only,
// empty, 255 characters) and its reader stops at its own line end; a token
// field holding white space is refused when written, naming the field and
// the value.

#include "dumpTestSupport.h"
#include "moRefs.h"

#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorVm.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

using QorTest::HostRef;

namespace {

// Follows every record in the input: a reader that swallowed its line end
// would take this line too.
const char* const kNextRecord = "Next record\n";

// Dump writes to the FILE* that WriteText passes in, and the written characters come back as a
// string. An exception thrown by Dump passes out through here, which the refusal test for
// replication ids relies on. T needs nothing but a Dump that can be called on a const object with
// a FILE* alone.
template <class T>
std::string Text(const T& object)
{
   return QorTest::WriteText([&](FILE* f) { object.Dump(f); });
}

// Reads a fresh T from `text` followed by kNextRecord, checks that only
// kNextRecord is left, and answers the text the object writes again.
template <class T>
std::string Rewritten(const std::string& text)
{
   // T must be default-constructible. A fresh object makes sure that what is written again came
   // from the text and not from an earlier state.
   T loaded;
   // The two parts are joined without a separator, so `text` has to end with its own line end.
   // Otherwise the last field and "Next record" would form one line and a rest-of-line reader
   // would take both.
   QorTest::TextInput in(text + kNextRecord);
   loaded.Load(in.File());
   // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
   // that answers a string. After a mismatch the object is still written, so the caller's
   // comparison is reported as well.
   EXPECT_EQ(in.Rest(), kNextRecord);
   return Text(loaded);
}

// One rest-of-line field: the text of a record holding `value` in it, and
// the text the record's reader and writer make of that text.
struct TextField {
   const char* name;
   // Builds a record with `value` in the field under test and dumps it. Type erasure lets rows for
   // different record types share one table.
   std::function<std::string(const std::string& value)> write;
   // Must be Rewritten for the same record type that `write` dumps, since the text is handed
   // straight from one to the other.
   std::function<std::string(const std::string& text)> rewrite;
};

// The text of a default T with one field set.
template <class T>
std::string TextWith(const std::function<void(T&)>& set)
{
   // T cannot be deduced from a lambda passed as std::function, so callers name it, as in
   // TextWith<QorVm>. Fields that `set` leaves alone keep their defaults.
   T object;
   set(object);
   return Text(object);
}

// One row for each field or combination of fields. A new row is picked up by the round-trip test
// with each entry of Values(), so its field has to accept blanks, an empty string and 255
// characters.
std::vector<TextField> TextFields()
{
   return {
      {"QorVm::_collectionId",
       [](const std::string& v) { return TextWith<QorVm>([&](QorVm& vm) { vm._collectionId = v; }); },
       Rewritten<QorVm>},
      {"QorVm::_childForkGroupId",
       [](const std::string& v) { return TextWith<QorVm>([&](QorVm& vm) { vm._childForkGroupId = v; }); },
       Rewritten<QorVm>},
      {"QorVm::_parentForkGroupId",
       [](const std::string& v) { return TextWith<QorVm>([&](QorVm& vm) { vm._parentForkGroupId = v; }); },
       Rewritten<QorVm>},
      {"QorVmNetwork name",
       [](const std::string& v) {
          // Only the name varies here and only the device name in the next row, so a failure
          // points at one of the two.
          return TextWith<QorVm>([&](QorVm& vm) { vm._networks.emplace_back(QOR_DISTRIBUTED_SWITCH, v, "eth0", 1); });
       },
       Rewritten<QorVm>},
      {"QorVmNetwork device name",
       [](const std::string& v) {
          return TextWith<QorVm>([&](QorVm& vm) { vm._networks.emplace_back(QOR_DISTRIBUTED_SWITCH, "net", v, 1); });
       },
       Rewritten<QorVm>},
      {"QorVmNetwork name and device name",
       [](const std::string& v) {
          // Both strings take the same value, so two empty or blank fields occur in one network
          // entry and neither may be taken for the other.
          return TextWith<QorVm>([&](QorVm& vm) { vm._networks.emplace_back(QOR_DISTRIBUTED_SWITCH, v, v, 1); });
       },
       Rewritten<QorVm>},
      {"QorVm::_predictedOverheadMap key",
       [](const std::string& v) {
          // The value is the map key, with the fixed number 7 as its overhead. Key and number have
          // to be told apart again on reading, even when the key is empty or a single blank.
          return TextWith<QorVm>([&](QorVm& vm) { vm._predictedOverheadMap.SetOverhead(v, 7); });
       },
       Rewritten<QorVm>},
      {"QorDisk name", [](const std::string& v) { return TextWith<QorDisk>([&](QorDisk& d) { d._name = v; }); },
       Rewritten<QorDisk>},
      {"QorDiskBacking content id",
       [](const std::string& v) {
          return TextWith<QorDisk>(
             [&](QorDisk& d) { d.SetDiskBacking(MakeRef<QorDiskBacking>(v, "[ds] a.vmdk", 10)); });
       },
       Rewritten<QorDisk>},
      {"QorDisk::_guxDiskId (replication id)",
       [](const std::string& v) { return TextWith<QorDisk>([&](QorDisk& d) { d._guxDiskId = v; }); },
       Rewritten<QorDisk>},
      {"QorDisk::_profileId",
       [](const std::string& v) { return TextWith<QorDisk>([&](QorDisk& d) { d._profileId = v; }); },
       Rewritten<QorDisk>},
      {"QorDatastore::_url",
       [](const std::string& v) {
          QorDatastore ds;
          ds._url = v;
          return Text(ds);
       },
       Rewritten<QorDatastore>},
      {"QorHost::_availPortsPerDvs network",
       [](const std::string& v) { return TextWith<QorHost>([&](QorHost& h) { h._availPortsPerDvs[v] = 12; }); },
       Rewritten<QorHost>},
      {"QorHost::_network2Switch network",
       [](const std::string& v) { return TextWith<QorHost>([&](QorHost& h) { h._network2Switch[v] = "dvs-1"; }); },
       Rewritten<QorHost>},
      {"QorActionChangeResourceSettings::_targetName",
       [](const std::string& v) {
          return Text(QorActionChangeResourceSettings(5, v, 10, QOR_INVALID_ID, QOR_RESOURCE_CHANGE_ABSOLUTE,
                                                      QorAlloc(), false, false));
       },
       Rewritten<QorActionChangeResourceSettings>},
      {"QorActionStorageZabrix::_collectionId",
       [](const std::string& v) {
          QorActionStorageZabrix action(7, 20, 40, 41, {2000}, QOR_AUTO_DEFAULT);
          action._collectionId = v;
          return Text(action);
       },
       Rewritten<QorActionStorageZabrix>},
      {"QorVnicResource network id", [](const std::string& v) { return Text(QorVnicResource(100, {"uplink1"}, v)); },
       Rewritten<QorVnicResource>},
      {"QorVnic switch id",
       [](const std::string& v) { return Text(QorVnic("4000", QorVnicResource(100, {}, "net"), v, DVS)); },
       Rewritten<QorVnic>},
      {"QorVnicResource first uplink (vector element)",
       [](const std::string& v) {
          // The value comes first and a fixed uplink follows, so an empty or blank element that is
          // skipped on reading would change the list.
          return Text(QorVnicResource(100, {v, "uplink2"}, "net"));
       },
       Rewritten<QorVnicResource>},
      {"QorNetHost first vNIC placement key (map key)",
       [](const std::string& v) {
          return TextWith<QorNetHost>([&](QorNetHost& h) { h._initialVnicToPnicMap[v] = "nic0"; });
       },
       Rewritten<QorNetHost>},
      {"QorNetHost first pNIC capacity key (number map key)",
       [](const std::string& v) { return TextWith<QorNetHost>([&](QorNetHost& h) { h._pnicCapacityMap[v] = 1000; }); },
       Rewritten<QorNetHost>},
      {"QorNetHost first switch id (multi-map key)",
       [](const std::string& v) {
          // The value is the outer key and the inner pair is fixed. The next row turns this round:
          // a fixed outer key and the value as the inner key.
          return TextWith<QorNetHost>([&](QorNetHost& h) { h._uplinkNameToPnicMap[v]["uplink1"] = "nic0"; });
       },
       Rewritten<QorNetHost>},
      {"QorNetHost first uplink of a switch (map key after a multi-map key)",
       [](const std::string& v) {
          return TextWith<QorNetHost>([&](QorNetHost& h) { h._uplinkNameToPnicMap["dvs-1"][v] = "nic0"; });
       },
       Rewritten<QorNetHost>},
      {"QorNetHost first network id and pNIC (multi-map key, vector element)",
       [](const std::string& v) {
          // The value is both the key and the single element of its list, so with "" an entry with
          // an empty key and one empty pNIC must survive.
          return TextWith<QorNetHost>([&](QorNetHost& h) { h._trzNetworkPnicsMap[v] = {v}; });
       },
       Rewritten<QorNetHost>},
   };
}

const std::vector<std::string>& Values()
{
   // The single blank and the empty string are the hard cases: a reader that skips white space
   // before a value would run past the line end and take the following line instead. Being static,
   // the vector outlives the call, so the returned reference stays valid.
   static const std::vector<std::string> values = {" lead", " ", "", std::string(255, 'x'), " lead and trail "};
   return values;
}

// Text for failure traces. The quotes make blanks visible: " lead and trail " has 16 characters
// and is shown quoted, while the 255-character value is shown as "255 characters".
std::string Shown(const std::string& value)
{
   return value.size() > 20 ? std::to_string(value.size()) + " characters" : "\"" + value + "\"";
}

TEST(QorDumpTextFields, RestOfLineFieldsSurviveWriteReadWriteByteForByte)
{
   for (const TextField& field : TextFields()) {
      for (const std::string& value : Values()) {
         SCOPED_TRACE(std::string(field.name) + " = " + Shown(value));
         // Outside the try block: these fields are expected to take any of the values, so an
         // exception while writing is not turned into a message here and ends the test.
         const std::string text = field.write(value);
         try {
            // Compares text with text. A writer that dropped the value would give equal texts too,
            // which is why the next test compares the loaded fields themselves.
            EXPECT_EQ(field.rewrite(text), text);
         } catch (const QorException& e) {
            // A reader that throws is recorded together with the text it failed on, and the loop
            // goes on with the remaining values and fields.
            ADD_FAILURE() << e.what() << "\nin\n" << text;
         }
      }
   }
}

// The value is kept, not only its text: a rest-of-line value of blanks is
// not taken for the next line.
TEST(QorDumpTextFields, RestOfLineValuesAreReadAsWritten)
{
   for (const std::string& value : Values()) {
      SCOPED_TRACE(Shown(value));
      QorVm vm;
      vm._collectionId = value;
      // Name and device name are set to the same value next to a collection id that also holds it,
      // so three such fields are read back from one record.
      vm._networks.emplace_back(QOR_DISTRIBUTED_SWITCH, value, value, 1);
      QorVm loaded;
      QorTest::TextInput in(Text(vm));
      loaded.Load(in.File());
      EXPECT_EQ(loaded._collectionId, value);
      // An ASSERT because element 0 is used right after it. If the count is wrong the test returns
      // at once and later values are not tried.
      ASSERT_EQ(loaded._networks.size(), 1u);
      EXPECT_EQ(loaded._networks[0]._name, value);
      EXPECT_EQ(loaded._networks[0]._deviceName, value);

      QorDatastore ds;
      ds._url = value;
      QorDatastore dsLoaded;
      QorTest::TextInput dsIn(Text(ds));
      dsLoaded.Load(dsIn.File());
      EXPECT_EQ(dsLoaded._url, value);
   }
}

// The replication ids of a storage migration are blank-separated tokens on
// one line: a 255-character id reads back, an id with white space or an
// empty one is refused when written.
TEST(QorDumpTextFields, ReplicationIdsOfAStorageMigration)
{
   QorActionStorageZabrix action(7, 20, 40, 41, {2000}, QOR_AUTO_DEFAULT);
   // Long ids stand at both ends with a short one between them, 514 characters without the
   // separators. A reader with a smaller limit for the line or for one token would lose part of
   // it.
   action._guxDiskIds = {std::string(255, 'r'), "id-2", std::string(255, 's')};
   const std::string text = Text(action);
   EXPECT_EQ(Rewritten<QorActionStorageZabrix>(text), text);

   // An empty id is among the refused values because between blank separators it would leave
   // nothing to read back, and the list would come back shorter.
   for (const std::string& bad : {std::string(" lead"), std::string(" "), std::string(""), std::string("a b")}) {
      SCOPED_TRACE(Shown(bad));
      // The bad id follows a good one, so checking just the first element would not be enough.
      action._guxDiskIds = {"id-1", bad};
      try {
         Text(action);
         // Reached only if Text did not throw.
         ADD_FAILURE() << "written";
      } catch (const QorException& e) {
         // Only the field name is looked for; the wording of the rest of the message is left open.
         EXPECT_NE(std::string(e.what()).find("QorActionStorageZabrix::_guxDiskIds"), std::string::npos) << e.what();
      }
   }
}

// ----------------------------------------------------------- token fields

struct TokenField {
   // Compared with the message in full, quotes included, so renaming a field in the writer means
   // changing it here too. Some labels are general, such as "map value" and "QorObject reference".
   const char* field; // as the message names it
   // Dumps to a given file instead of answering a string, so the test wraps the call in WriteText
   // itself.
   std::function<void(FILE*, const std::string& value)> write;
};

std::vector<TokenField> TokenFields()
{
   return {
      {"QorDomainConfig::profile",
       [](FILE* f, const std::string& v) {
          QorDomainConfig config(nullptr);
          config._storageProfiles.insert(v);
          config.Dump(f, false);
       }},
      {"QorDomainConfig::ForkParent",
       [](FILE* f, const std::string& v) {
          QorDomainConfig config(nullptr);
          // The value is the key and its host set is empty, so nothing else in the entry can cause
          // the refusal. The ForkChild row does the same with an empty list of parents.
          config._kasloParent2HostIds[v] = QorHostSet();
          config.Dump(f, false);
       }},
      {"QorDomainConfig::ForkChild",
       [](FILE* f, const std::string& v) {
          QorDomainConfig config(nullptr);
          config._kasloChild2Parents[v] = {};
          config.Dump(f, false);
       }},
      {"QorDatastore::profile",
       [](FILE* f, const std::string& v) {
          QorDatastore ds;
          ds._supportedProfiles.insert(v);
          ds.Dump(f);
       }},
      {"QorDatastore::_dedupeBackingId",
       [](FILE* f, const std::string& v) {
          QorDatastore ds;
          ds._dedupeBackingId = v;
          ds.Dump(f);
       }},
      {"QorDatastore::_thinProvBackingId",
       [](FILE* f, const std::string& v) {
          QorDatastore ds;
          ds._thinProvBackingId = v;
          ds.Dump(f);
       }},
      {"QorObject reference", [](FILE* f, const std::string& v) { QorHost(1, HostRef(v), "h").Dump(f); }},
      {"QorHost::_network2Switch switch",
       [](FILE* f, const std::string& v) {
          QorHost host;
          // The switch is a token, while the network, the key of the same map, is a rest-of-line
          // field and is covered in TextFields.
          host._network2Switch["net"] = v;
          host.Dump(f);
       }},
      {"QorActionZabrix source reference",
       [](FILE* f, const std::string& v) {
          QorActionZabrix action(20, 1, 2, true);
          action._srcHostMoRef = HostRef(v);
          action.Dump(f);
       }},
      {"QorActionInitPlace host reference",
       [](FILE* f, const std::string& v) {
          QorActionInitPlace action(20, 1, 10, QOR_INVALID_ID, false);
          action._hostMoRef = HostRef(v);
          action.Dump(f);
       }},
      {"QorActionChangeResourceSettings host reference",
       [](FILE* f, const std::string& v) {
          QorActionChangeResourceSettings action;
          action._hostMoRef = HostRef(v);
          action.Dump(f);
       }},
      {"QorVnic identifier", [](FILE* f, const std::string& v) { QorVnic(v, QorVnicResource(), "dvs", DVS).Dump(f); }},
      {"QorNetVm vm id", [](FILE* f, const std::string& v) { QorNetVm(v).Dump(f); }},
      {"map value",
       [](FILE* f, const std::string& v) {
          QorNetHost host;
          // The key is fixed and free of white space, so the refusal can come only from the value.
          host._vnicToPnicMap["4000"] = v;
          host.Dump(f);
       }},
   };
}

TEST(QorDumpTextFields, TokenFieldsHoldingWhiteSpaceAreRefusedWhenWritten)
{
   for (const TokenField& field : TokenFields()) {
      SCOPED_TRACE(field.field);
      // A token without white space is written.
      EXPECT_NO_THROW(QorTest::WriteText([&](FILE* f) { field.write(f, "gold"); }));
      // A blank inside, a tab and a lone blank. The empty string is not tried here, unlike for the
      // replication ids.
      for (const std::string& value : {std::string("gold plus"), std::string("host\t1"), std::string(" ")}) {
         try {
            QorTest::WriteText([&](FILE* f) { field.write(f, value); });
            ADD_FAILURE() << "\"" << value << "\" written";
         } catch (const QorException& e) {
            const std::string message = e.what();
            // The quotes around the name rule out a match on a longer field name that merely
            // contains this one.
            EXPECT_NE(message.find(std::string("\"") + field.field + "\""), std::string::npos) << message;
            // The message shows a tab as a backslash and a "t", so the expected text is adapted
            // for the one value that has a tab; another value with a tab would need the same. The
            // search below includes only the closing quote, so it matches with or without a type
            // before the value.
            std::string shown = value;
            if (shown == "host\t1") {
               shown = "host\\t1";
            }
            // References are named with their type: "HostSystem:gold plus".
            EXPECT_NE(message.find(shown + "\" holds white space"), std::string::npos) << message;
         }
      }
   }
}

// The reference id "host 1" no longer makes a whole configuration
// unreadable: the dump is not written.
TEST(QorDumpTextFields, ConfigurationWithAReferenceHoldingABlankIsNotWritten)
{
   // The name "host-1" has no blank, so the reference alone can cause the refusal.
   QorIdSet<QorHost> hosts{MakeRef<QorHost>(1, HostRef("host 1"), "host-1")};
   QorDomainConfig config(1, hosts, QorIdSet<QorVm>(), QorResGroupMap(), 3, 3, nullptr);
   // The host is nested in the configuration, so the exception has to pass from writing the host
   // out through the configuration's Dump.
   EXPECT_THROW(QorTest::WriteText([&](FILE* f) { config.Dump(f, false); }), QorException);
}

} // namespace
