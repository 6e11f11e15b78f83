// Writes the seed corpus of the dump-reader fuzz targets with the model's own
// writers: the tests' rich cluster (hosts, pools, VMs in every state with
// disks, datastores, pending recommendations, statistics) with what it
// leaves out added (fault tolerance, network records of a VM and a host,
// recommendations of every action type), the default records, and a
// dictionary of the labels the records use.
//
//    fuzz_seeds <directory>
//
// makes <directory>/<target>/<seed> for every target and
// <directory>/<target>.dict; the hostile seeds of fuzz/hostile-pending.txt
// go to <directory>/<target>-hostile/ instead. The inputs of
// fuzz/findings/<target>/ join their target's seeds.

#include "clusterBuilder.h"

#include "brakvel/log.h"
#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
#include "nurvo/staticTypes.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDisk.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSampleBuffer.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/sim/dummyZynd.h"
#include "wyx/algo/sim/qorSimDist.h"
#include "wyx/algo/sim/qorSimEventQueue.h"
#include "wyx/algo/sim/simulateZynd.h"
#include "wyx/algo/sim/simulateZyndStorage.h"
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

// ------------------------------------------------------------ the cluster

struct Cluster {
   // Holds the configuration and the statistics, and cleans the
   // configuration up when it goes.
   Ref<QorSpi> spi;
   Ref<QorDomainConfig> config;
   Ref<QorDomainStats> stats;
   std::vector<Ref<QorHost>> hosts;
   std::vector<Ref<QorVm>> vms;
   std::vector<Ref<QorDatastore>> datastores;
   std::vector<Ref<QorDisk>> disks;
   QorRecList recommendations;
};

// The object of the configuration with the id; the cluster is fixed, so a
// missing one is a fault of this program.
template <class T>
Ref<T> Find(const QorIdSet<T>& objects, QorId id)
{
   for (const auto& object : objects) {
      if (object->GetId() == id) {
         return object;
      }
   }
   fprintf(stderr, "fuzz_seeds: no object %d in the cluster\n", static_cast<int>(id));
   exit(1);
}

// A recommendation of each action type, the later ones after the earlier
// ones, over the rich cluster's objects.
QorRecList MakeRecommendations()
{
   auto consolidate = MakeRef<QorRecommendation>(3, powerSaving);
   consolidate->AddAction(MakeRef<QorActionPower>(3, true, true));
   consolidate->AddAction(MakeRef<QorActionZabrix>(23, 1, 3, true));
   consolidate->AddAction(MakeRef<QorActionPower>(1, false, true));

   auto storage = MakeRef<QorRecommendation>(2, fairnessCpuAvg);
   auto move = MakeRef<QorActionStorageZabrix>(0x80000010, 23, 40, 41, std::vector<int>{2000, 2001},
                                               QOR_FULLY_AUTOMATIC);
   move->_collectionId = "coll-1";
   move->_guxDiskIds = {"gux-7", "gux-8"};
   storage->AddAction(move);

   QorAlloc alloc;
   alloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 1500;
   alloc._resAlloc[QOR_RESOURCE_MEM]._limit = 8192;
   auto settings = MakeRef<QorRecommendation>(5, powerOnVm);
   settings->AddAction(MakeRef<QorActionChangeResourceSettings>(11, "pool A", 10, 2, QOR_RESOURCE_CHANGE_ABSOLUTE,
                                                                alloc, false, false));
   settings->AddAction(MakeRef<QorActionInitPlace>(24, 3, 10, QOR_INVALID_ID, false));
   settings->_warning = antiAffin;

   auto maintenance = MakeRef<QorRecommendation>(1, hostMaint);
   maintenance->AddAction(MakeRef<QorActionInfraUpdateHa>(
      2, Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine, true));
   maintenance->AddAction(MakeRef<QorActionPower>(2, false, false, HOST_MAINT_ACTION));

   storage->AddPrerequisite(consolidate.GetPtr());
   maintenance->AddPrerequisite(consolidate.GetPtr());
   maintenance->AddPrerequisite(storage.GetPtr());
   return {consolidate, storage, settings, maintenance};
}

// The rich cluster with the records it leaves out: a host entering standby
// and one with network records, a migrating VM (23) with fault tolerance,
// network records, placement sets and migration times, the disk and
// datastore fields of storage moves, a recommendation of every action type
// and predicted cpu statistics.
Cluster MakeCluster()
{
   QorTest::RichCluster rich = QorTest::MakeRichCluster();
   Cluster c;
   c.spi = rich.spi;
   c.config = rich.config;
   c.stats = rich.stats;

   auto h1 = Find(c.config->_hosts, 1);
   auto h2 = Find(c.config->_hosts, 2);
   auto h3 = Find(c.config->_hosts, 3);
   h1->_connectedDatastores = {40, 41};
   h2->_connectedDatastores = {40, 41};
   h2->SetHostState(QOR_HOST_ENTER_STANDBY);
   h3->_availPortsPerDvs["vmotion"] = 8;
   h3->_network2Switch["vmotion"] = "dvs-2";
   h3->_netHost = MakeRef<QorNetHost>("host 3", QorNetHost::PnicCapacityMap{{"nic0", 10000}, {"nic1", 10000}},
                                      QorNetHost::VnicToPnicMap{{"vm-23:4000", "nic1"}});
   h3->_netHost->_uplinkNameToPnicMap["dvs-1"] = {{"uplink1", "nic0"}};

   auto mig = Find(c.config->_vms, 23);
   mig->_automationLevel = QOR_PARTIALLY_AUTOMATIC;
   mig->_compatSet.AddHostId(1);
   mig->_compatSet.AddHostId(2);
   mig->_compatSetNoHardRules.AddHostId(1);
   mig->_preferredSet.AddHostId(2);
   mig->AddIncompatibleVm(24);
   mig->_zabrixTm.AddOneZabrixTime(12, 800, 300, 150);
   mig->_predictedOverheadMap.SetOverhead("host-1", 52428800);
   mig->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "net-a", "Network adapter 1");
   mig->AddNetworkPort(QOR_UNKNOWN_SWITCH, "backup", "");
   mig->_isPylCollection = true;
   mig->_collectionId = "coll-1";
   mig->_parentForkGroupId = "fork-parent-1";
   auto ft = MakeRef<QorVmFtInfo>();
   ft->_isPrimary = true;
   ft->_enabledVmsInGroup = {23, 22};
   ft->_islands.emplace_back();
   ft->_islands.back().AddHostId(1);
   ft->_islands.back().AddHostId(3);
   ft->_setToUse = mig->_compatSet;
   mig->_ftInfo = ft;
   mig->_netVm = MakeRef<QorNetVm>("vm-23:");
   mig->_netVm->AddVnic(4000, 100, DVS, {"uplink1"}, "sw-1", "pg-1");
   mig->_netVm->AddVnic(4001, 300, TRZ, {}, "sw-2", "overlay");

   const Ref<QorDisk>& diskMig = mig->_disks.at(0);
   diskMig->_affineDisks = {Find(c.config->_vms, 20)->_disks.at(0)->_id};
   diskMig->_requiredFeatures = {ThinProvisioned, SparseDisk};
   diskMig->_diskState = QOR_VM_HOT_MIGRATING;
   diskMig->_dstDatastoreId = 41;
   diskMig->_profileId = "gold";
   const Ref<QorDisk>& diskPon = Find(c.config->_vms, 24)->_disks.at(0);
   diskPon->_isGuxDisk = true;
   diskPon->_guxDiskId = "gux-7";
   Find(c.config->_datastores, 40)->_supportedFeatures = {ThinProvisioned};
   Find(c.config->_datastores, 41)->_correlatedDatastores = {40};

   c.recommendations = MakeRecommendations();
   c.config->_pendingActions.push_back(c.recommendations.front());
   c.config->_pendingActions.push_back(c.recommendations.back());

   const QorTime t0 = 600000000;
   for (QorTime i = 0; i < 4; i++) {
      c.stats->PushNewVmStat(23, QOR_VM_CPU_PREDICTED, t0 + i * QOR_STAT_SAMPLE_INTERVAL, 300.0f + i);
   }

   c.hosts.assign(c.config->_hosts.begin(), c.config->_hosts.end());
   c.vms.assign(c.config->_vms.begin(), c.config->_vms.end());
   c.datastores.assign(c.config->_datastores.begin(), c.config->_datastores.end());
   for (const auto& vm : c.vms) {
      c.disks.insert(c.disks.end(), vm->_disks.begin(), vm->_disks.end());
   }
   return c;
}

// ------------------------------------------------------------- the corpus

std::string WriteText(const std::function<void(FILE*)>& writer)
{
   char* buffer = nullptr;
   size_t size = 0;
   FILE* file = open_memstream(&buffer, &size);
   if (file == nullptr) {
      perror("open_memstream");
      exit(1);
   }
   writer(file);
   fclose(file);
   std::string text(buffer, size);
   free(buffer);
   return text;
}

void MakeDir(const std::string& path)
{
   if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "fuzz_seeds: cannot create %s: %s\n", path.c_str(), strerror(errno));
      exit(1);
   }
}

void WriteFile(const std::string& path, const std::string& text)
{
   FILE* file = fopen(path.c_str(), "wb");
   if (file == nullptr || fwrite(text.data(), 1, text.size(), file) != text.size() || fclose(file) != 0) {
      fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
      exit(1);
   }
}

std::string ReadText(const std::string& path);

// The text of a file of the examples, ending in a line end.
std::string ReadExample(const std::string& path)
{
   std::string text = ReadText(std::string(QOR_EXAMPLES_DIR) + "/" + path);
   if (!text.empty() && text.back() != '\n') {
      text += '\n';
   }
   return text;
}

// The dictionary entry of a label, in the fuzzer's quoted form.
std::string DictEntry(const std::string& text)
{
   std::string out = "\"";
   for (const unsigned char ch : text) {
      if (ch == '"' || ch == '\\') {
         out += '\\';
         out += static_cast<char>(ch);
      } else if (ch < 0x20 || ch >= 0x7f) {
         char hex[8];
         snprintf(hex, sizeof(hex), "\\x%02X", ch);
         out += hex;
      } else {
         out += static_cast<char>(ch);
      }
   }
   return out + "\"";
}

// One target's seeds (distinct texts only) and its dictionary: every label
// that starts a line of a seed, with the tab or line end after it, and the
// dumps' words for an empty string and a missing reference.
class Corpus {
public:
   Corpus(std::string dir, std::string target) : _dir(std::move(dir)), _target(std::move(target))
   {
      MakeDir(_dir + "/" + _target);
      // Besides the labels: the dumps' words and the edges of the integer
      // and time ranges.
      _labels = {QOR_DUMP_EMPTY_STRING, QOR_DUMP_NULL_MOREF, "-1", "65536", "65537", "2147483647", "2147483648",
                 "-2147483649", "4294967296", "9223372036854775807", "9223372036854775808", "18446744073709551615",
                 "18446744073709551616", "1e308", "nan", "inf"};
   }

   void Add(const std::string& name, const std::string& text)
   {
      if (!_texts.insert(text).second) {
         return;
      }
      WriteFile(_dir + "/" + _target + "/" + name, text);
      size_t start = 0;
      while (start < text.size()) {
         size_t end = text.find('\n', start);
         if (end == std::string::npos) {
            end = text.size();
         }
         const size_t tab = text.find('\t', start);
         const size_t stop = tab < end ? tab + 1 : std::min(end + 1, text.size());
         if (isalpha(static_cast<unsigned char>(text[start])) && stop - start <= 64) {
            _labels.insert(text.substr(start, stop - start));
         }
         start = end + 1;
      }
   }

   ~Corpus()
   {
      std::string dict;
      for (const std::string& label : _labels) {
         dict += DictEntry(label) + "\n";
      }
      WriteFile(_dir + "/" + _target + ".dict", dict);
   }

private:
   std::string _dir;
   std::string _target;
   std::set<std::string> _texts;
   std::set<std::string> _labels;
};

void WriteSeries(Corpus& corpus, const std::string& prefix, const QorObjectStats& stats)
{
   for (size_t i = 0; i < stats._statList.size(); i++) {
      corpus.Add(prefix + "-" + std::to_string(i),
                 WriteText([&](FILE* f) { stats._statList[i]->Dump(f); }));
   }
}

// The record of every object, named <prefix><id>, and the default record.
template <class T>
void AddObjects(Corpus& corpus, const std::string& prefix, const std::vector<Ref<T>>& objects)
{
   for (const auto& object : objects) {
      corpus.Add(prefix + std::to_string(object->GetId()), WriteText([&](FILE* f) { object->Dump(f); }));
   }
   corpus.Add("default", WriteText([](FILE* f) { MakeRef<T>()->Dump(f); }));
}

// ------------------------------------------------- whole dumps and folders

std::string ReadText(const std::string& path)
{
   std::string text;
   FILE* file = fopen(path.c_str(), "rb");
   if (file == nullptr) {
      fprintf(stderr, "fuzz_seeds: cannot read %s\n", path.c_str());
      exit(1);
   }
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, n);
   }
   fclose(file);
   return text;
}

// The text with the first match of `pattern` (a line of it, ECMAScript
// syntax with multiline anchors) replaced; a seed whose record is gone from
// its base is an error of this program.
std::string ReplaceFirst(const std::string& text, const std::string& pattern, const std::string& replacement)
{
   const std::regex re(pattern, std::regex::ECMAScript | std::regex::multiline);
   std::smatch match;
   if (!std::regex_search(text, match, re)) {
      fprintf(stderr, "fuzz_seeds: no record matches %s\n", pattern.c_str());
      exit(1);
   }
   return match.prefix().str() + replacement + match.suffix().str();
}

// The text with field `field` (counted from 1, words split at blanks and
// tabs) of the first line whose first word is `first` set to `value`.
std::string SetField(const std::string& text, const std::string& first, size_t field, const std::string& value)
{
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end;
      std::vector<std::pair<size_t, size_t>> words;
      for (size_t i = start; i < end;) {
         if (text[i] == ' ' || text[i] == '\t') {
            i++;
            continue;
         }
         size_t j = i;
         while (j < end && text[j] != ' ' && text[j] != '\t') {
            j++;
         }
         words.emplace_back(i, j);
         i = j;
      }
      if (!words.empty() && text.compare(words[0].first, words[0].second - words[0].first, first) == 0 &&
          field <= words.size()) {
         const auto [b, e] = words[field - 1];
         return text.substr(0, b) + value + text.substr(e);
      }
      start = end + 1;
   }
   fprintf(stderr, "fuzz_seeds: no line %s with %zu fields\n", first.c_str(), field);
   exit(1);
}

// The files of an input folder as sections "@@<name>".
using Folder = std::map<std::string, std::string>;

// The whole-folder target's own small folders, fuzz/labinput/<name>: the
// example clusters cut down to a few small hosts and VMs, their events in
// pass 1 (the one pass the target runs), so that a run takes a few
// milliseconds instead of a second and the fuzzer tries hundreds of inputs a
// second; every kind of record and rule of the examples is still there.
Folder ReadSeedFolder(const std::string& name, bool storage)
{
   const std::string dir = std::string(QOR_FUZZ_DIR) + "/labinput/" + name + "/";
   const auto read = [&](const char* file) {
      std::string text = ReadText(dir + file);
      if (!text.empty() && text.back() != '\n') {
         text += '\n';
      }
      return text;
   };
   Folder folder;
   for (const char* file : {"hosts.txt", "simhosts.txt", "resources.txt", "simvms.txt", "rules.txt", "simnets.txt",
                            "qoroptions.txt"}) {
      folder[file] = read(file);
   }
   if (storage) {
      folder["simdatastores.txt"] = read("simdatastores.txt");
      folder["simdisks.txt"] = read("simdisks.txt");
   }
   return folder;
}

std::string Sections(const Folder& folder)
{
   std::string text;
   for (const auto& [name, body] : folder) {
      text += "@@" + name + "\n" + body;
   }
   return text;
}

// The names of the hostile seeds that still fail on this tree, one a line
// in fuzz/hostile-pending.txt: they go to <target>-hostile/ beside the
// corpus, where a run picks them up only when asked to, until the fault is
// mended and the name taken off the list.
std::set<std::string> PendingHostileSeeds()
{
   std::set<std::string> names;
   const std::string text = ReadText(std::string(QOR_FUZZ_DIR) + "/hostile-pending.txt");
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end;
      const std::string line = text.substr(start, end - start);
      if (!line.empty() && line[0] != '#') {
         names.insert(line);
      }
      start = end + 1;
   }
   return names;
}

// The inputs the fuzzer found whose faults are mended, kept whole in
// fuzz/findings/<target>/, join the target's corpus as they are.
void AddFindings(Corpus& corpus, const std::string& target)
{
   const std::string dir = std::string(QOR_FUZZ_DIR) + "/findings/" + target;
   DIR* listing = opendir(dir.c_str());
   if (listing == nullptr) {
      return; // none for this target
   }
   std::vector<std::string> names;
   while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') {
         names.push_back(entry->d_name);
      }
   }
   closedir(listing);
   std::sort(names.begin(), names.end());
   for (const std::string& name : names) {
      corpus.Add("finding-" + name, ReadText(dir + "/" + name));
   }
}

// Every dump of a simulator run on the small folder fuzz/dumpinput/<name>
// (pass 0 and `passes` passes, every call dumped, as the regression records
// are made), by file name. The dumps are the model's own of a cluster of two
// hosts and two or three VMs: a few kilobytes each, so that the whole-dump
// target replays one in a few milliseconds; every kind of call is there.
std::map<std::string, std::string> SimulatorDumps(const std::string& dir, const std::string& name, bool storage,
                                                  int passes)
{
   const std::string folder = std::string(QOR_FUZZ_DIR) + "/dumpinput/" + name;
   char cwd[4096];
   if (getcwd(cwd, sizeof cwd) == nullptr) {
      fprintf(stderr, "fuzz_seeds: cannot tell the working directory\n");
      exit(1);
   }
   // The run works in the folder: the dump directory is named from the root.
   const std::string dumps = (dir[0] == '/' ? dir : std::string(cwd) + "/" + dir) + "/.dumps-" + name;
   MakeDir(dumps);
   if (chdir(folder.c_str()) != 0) {
      fprintf(stderr, "fuzz_seeds: cannot enter %s\n", folder.c_str());
      exit(1);
   }
   eventQueue.Clear();
   QorSimSeedRandom(1);
   {
      Ref<QorSimZynd> server;
      Ref<QorModule> module;
      if (storage) {
         server = MakeRef<QorStorageZYNDummyImpl>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt", passes, 3);
         module = MakeRef<QorStorageIOModule>(server.GetPtr());
      } else {
         server = MakeRef<QorSimZynd>("hosts.txt", "resources.txt", "qoroptions.txt", "rules.txt", passes, 3);
         module = MakeRef<QorRebalanceModule>(server.GetPtr());
      }
      dummyGlobalSpiInstance = server.GetPtr();
      module->GetOptions()->SetQorDumpDir(dumps);
      server->RegisterQORModule(module, storage);
      server->Init();
      for (const char* option : {"QordumpResActions", "QordumpMapVm"}) {
         module->GetOptions()->SetOption(option, "1");
      }
      module->GetOptions()->SetOption("DumpSpace", "-1");
      server->PollUntil(300, passes);
      eventQueue.Clear();
      dummyGlobalSpiInstance = nullptr;
   }
   if (chdir(cwd) != 0) {
      fprintf(stderr, "fuzz_seeds: cannot go back to %s\n", cwd);
      exit(1);
   }
   std::map<std::string, std::string> texts;
   DIR* listing = opendir(dumps.c_str());
   if (listing == nullptr) {
      fprintf(stderr, "fuzz_seeds: cannot list %s\n", dumps.c_str());
      exit(1);
   }
   while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') {
         texts[entry->d_name] = ReadText(dumps + "/" + entry->d_name);
      }
   }
   closedir(listing);
   for (const auto& [file, text] : texts) {
      unlink((dumps + "/" + file).c_str());
   }
   rmdir(dumps.c_str());
   return texts;
}

// The dump of `dumps` whose name ends in `ending`; a kind the run did not
// dump is an error of this program.
std::string DumpEnding(const std::map<std::string, std::string>& dumps, const std::string& ending)
{
   for (const auto& [file, text] : dumps) {
      if (file.size() >= ending.size() && file.compare(file.size() - ending.size(), ending.size(), ending) == 0) {
         return "@@" + file + "\n" + text;
      }
   }
   fprintf(stderr, "fuzz_seeds: the simulator wrote no dump *%s\n", ending.c_str());
   exit(1);
}

// The seeds of the whole-dump and whole-folder targets: the dumps of a
// simulator run on each small folder and the folders themselves, each
// whole, and the hostile values each target must take: valid records with
// one value pushed to an extreme.
void AddWholeInputSeeds(const std::string& dir)
{
   const std::set<std::string> pending = PendingHostileSeeds();
   const auto hostile = [&](Corpus& corpus, const std::string& target, const std::string& name,
                            const std::string& text) {
      if (pending.count(target + "/" + name) != 0) {
         MakeDir(dir + "/" + target + "-hostile");
         WriteFile(dir + "/" + target + "-hostile/" + name, text);
      } else {
         corpus.Add(name, text);
      }
   };
   {
      Corpus dumps(dir, "dump");
      const auto cluster = SimulatorDumps(dir, "cluster", false, 1);
      const auto storage = SimulatorDumps(dir, "storage", true, 1);
      for (const auto& [prefix, run] : {std::make_pair("cluster-", &cluster), std::make_pair("storage-", &storage)}) {
         for (const auto& [file, text] : *run) {
            dumps.Add(prefix + file, "@@" + file + "\n" + text);
         }
      }
      const std::string nonRes = DumpEnding(cluster, "-proposeNonResActions.dump");
      const std::string sio = DumpEnding(storage, "-sioProposeActions.dump");
      hostile(dumps, "dump", "hostile-results-status", ReplaceFirst(nonRes, "^Results\t-?[0-9]+\t", "Results\t2147483647\t"));
      hostile(dumps, "dump", "hostile-results-count", ReplaceFirst(nonRes, "^Results\t(-?[0-9]+)\t[0-9]+$", "Results\t$1\t2147483647"));
      hostile(dumps, "dump", "hostile-stat-no-time", ReplaceFirst(nonRes, "^QorStat\t[0-9]+\t([0-9.]+)$", "QorStat\t\t$1"));
      hostile(dumps, "dump", "hostile-storage-stats",
              ReplaceFirst(sio, "wR:[0-9]+\twW:[0-9]+\trKbps:[0-9]+\twKbps:[0-9]+",
                           "wR:2147483647\twW:2147483647\trKbps:2147483647\twKbps:2147483647"));
      AddFindings(dumps, "dump");
   }
   {
      Corpus folders(dir, "labinput");
      const Folder cluster = ReadSeedFolder("cluster", false);
      const Folder storage = ReadSeedFolder("storage", true);
      folders.Add("cluster", Sections(cluster));
      folders.Add("storage", Sections(storage));
      const auto edited = [](Folder folder, const std::string& file, const std::string& first, size_t field,
                             const std::string& value) {
         folder[file] = SetField(folder[file], first, field, value);
         return Sections(folder);
      };
      hostile(folders, "labinput", "hostile-vm-memory-reservation",
              edited(cluster, "resources.txt", "vm", 8, "2147483647"));
      hostile(folders, "labinput", "hostile-host-cpus", edited(cluster, "simhosts.txt", "host1", 4, "-2147483648"));
      hostile(folders, "labinput", "hostile-host-mhz", edited(cluster, "simhosts.txt", "host1", 2, "-2147483648"));
      hostile(folders, "labinput", "hostile-datastore-slope",
              edited(storage, "simdatastores.txt", "ds1", 3, "0.00001"));
      hostile(folders, "labinput", "hostile-disk-reserved-iops",
              edited(storage, "simdisks.txt", "web1", 22, "2147483647"));
      {
         Folder folder = cluster;
         folder["rules.txt"] += "vmedit web2 1 2147483647 2147483647 2147483647 2147483647 2147483647 2147483647\n";
         hostile(folders, "labinput", "hostile-rules-vmedit", Sections(folder));
      }
      {
         Folder folder = cluster;
         folder["simvms.txt"] = SetField(folder["simvms.txt"], "web2", 4, "precomputed");
         folder["stats.d/web2_cpuload.txt"] = "2147483647 2147483647\n";
         hostile(folders, "labinput", "hostile-series-int-max", Sections(folder));
      }
      {
         // A pool tree 2,000 deep with a VM at the bottom.
         Folder folder = cluster;
         std::string pools;
         std::string parent = "user";
         for (int depth = 0; depth < 2000; depth++) {
            const std::string pool = "deep" + std::to_string(depth);
            pools += "group " + pool + " " + parent + " 1000 0 unlimited 1000 0 unlimited [ allExp ]\n";
            parent = pool;
         }
         // The VM moves below the deepest pool, after it.
         folder["resources.txt"] = ReplaceFirst(folder["resources.txt"], "^vm web2 .*\n", "") + pools + "vm web2 " +
                                   parent + " 2000 500 unlimited 40960 1024 unlimited [ - ]\n";
         hostile(folders, "labinput", "hostile-pool-tree-deep", Sections(folder));
      }
      AddFindings(folders, "labinput");
   }
}

} // namespace

int main(int argc, char** argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: %s <directory>\n", argv[0]);
      return 2;
   }
   const std::string dir = argv[1];
   MakeDir(dir);
   // Object references name their types through the registry.
   Nurvo::InitializeStaticTypes();
   Brakvel::Service::SetLogSink([](const Brakvel::Service::Logger&, int, const std::string&) {});
   try {
      Cluster c = MakeCluster();
      {
         Corpus config(dir, "config");
         config.Add("cluster", WriteText([&](FILE* f) { c.config->Dump(f, false); }));
         auto empty = MakeRef<QorDomainConfig>(Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ComputeResource>(), "c"));
         config.Add("empty", WriteText([&](FILE* f) { empty->Dump(f, false); }));
      }
      {
         Corpus stats(dir, "stats");
         stats.Add("cluster", WriteText([&](FILE* f) { c.stats->Dump(f); }));
         auto empty = MakeRef<QorDomainStats>(3600, 60);
         stats.Add("empty", WriteText([&](FILE* f) { empty->Dump(f); }));
      }
      {
         Corpus options(dir, "options");
         QorOptions defaults;
         options.Add("default", WriteText([&](FILE* f) { defaults.Dump(f); }));
         QorOptions changed;
         changed.SetOption("MinGoodness", "7");
         changed.SetOption("Power", "1");
         changed.SetOption("GoodnessMetric", "FREE");
         options.Add("changed", WriteText([&](FILE* f) { changed.Dump(f); }));
      }
      {
         Corpus recs(dir, "recommendations");
         const auto writeGraph = [](const QorRecList& list) {
            return WriteText([&](FILE* f) {
               SetPosInList(list);
               QorDumpWrite(f, "%zu\n", list.size());
               for (const auto& rec : list) {
                  rec->Dump(f);
               }
            });
         };
         recs.Add("graph", writeGraph(c.recommendations));
         for (const auto& rec : c.recommendations) {
            recs.Add("single-" + std::to_string(rec->GetId()), writeGraph({rec}));
         }
         recs.Add("empty", writeGraph({}));
      }
      {
         Corpus vms(dir, "vm");
         AddObjects(vms, "vm-", c.vms);
      }
      {
         Corpus hosts(dir, "host");
         AddObjects(hosts, "host-", c.hosts);
      }
      {
         Corpus datastores(dir, "datastore");
         AddObjects(datastores, "ds-", c.datastores);
      }
      {
         Corpus disks(dir, "disk");
         for (const auto& disk : c.disks) {
            disks.Add("disk-" + std::to_string(disk->_vmId) + "-" + std::to_string(disk->_diskId),
                      WriteText([&](FILE* f) { disk->Dump(f); }));
         }
         disks.Add("default", WriteText([](FILE* f) { MakeRef<QorDisk>()->Dump(f); }));
      }
      {
         Corpus samples(dir, "samples");
         samples.Add("grid", WriteText([&](FILE* f) { c.stats->_timeStamps->Dump(f); }));
         WriteSeries(samples, "vm-23", *c.stats->_vmStats.at(23));
         WriteSeries(samples, "host-1", *c.stats->_hostStats.at(1));
      }
      {
         // The example cluster's input files as sections "@@<name>", whole,
         // without the rules and options, and each file alone with the
         // smallest set of the others.
         Corpus sim(dir, "siminput");
         const char* const files[] = {"hosts.txt",    "resources.txt", "qoroptions.txt", "rules.txt",
                                      "simhosts.txt", "simvms.txt",    "simnets.txt"};
         std::string whole;
         std::string plain;
         for (const char* name : files) {
            const std::string text = ReadExample(std::string("cluster/") + name);
            whole += std::string("@@") + name + "\n" + text;
            if (std::string(name) != "rules.txt" && std::string(name) != "qoroptions.txt") {
               plain += std::string("@@") + name + "\n" + text;
            }
         }
         sim.Add("cluster", whole);
         sim.Add("cluster-plain", plain);
         // Values at and past the edges of their ranges, which the second
         // pass computes with: percents of shared and zero pages, a limit
         // of INT_MIN, the largest vCPUs on the fastest host, CPU power of
         // INT_MAX watts.
         const std::pair<const char*, std::pair<const char*, const char*>> edges[] = {
            {"cluster-shared-200", {"10 20 normal 2048 256 constant 300 0 0", "10 200 normal 2048 256 constant 300 0 0"}},
            {"cluster-zero-100", {"10 20 normal 2048 256 constant 300 0 0", "100 100 normal 2048 256 constant 300 0 0"}},
            {"cluster-limit-intmin", {"vm web1 web 2000 500 unlimited", "vm web1 web 2000 500 -2147483648"}},
            {"cluster-vcpus-max", {"web2 2 4096", "web2 65536 4096"}},
            {"cluster-host-max",
             {"host1 2000 16384 4 100 1 60 60 2 1000",
              "host1 2147483247 2147483447 1 2147483647 2147483647 2147483647 2147483647 1 2147483647"}},
         };
         for (const auto& edge : edges) {
            std::string text = whole;
            const size_t at = text.find(edge.second.first);
            if (at == std::string::npos) {
               throw QorException(std::string("no seed text ") + edge.second.first);
            }
            text.replace(at, std::string(edge.second.first).size(), edge.second.second);
            sim.Add(edge.first, text);
         }
         // Word streams with a word too many or too few: a stray word after
         // a resources record, and network records (the example has none)
         // with a stray word, a missing one, a '#', keys and uplink lists
         // that are refused.
         {
            std::string stray = whole;
            const std::string record = "[ allExp ]\n";
            const size_t at = stray.find(record);
            if (at == std::string::npos || stray.rfind("@@simnets.txt\n") + 14 != stray.size()) {
               throw QorException("no seed text for the stray words");
            }
            stray.replace(at, record.size(), "[ allExp ] extra\n");
            stray += "db1 100 4000 all extra\ndb2 50 1\n# web1 10 2 uplink0,uplink1\nweb1 10 3 uplink0,,uplink1\n"
                     "web2 10 010 uplink1\nweb3 10 0x10 all\napp1 5 7 uplink0,uplink1\n";
            sim.Add("cluster-stray-words", stray);
         }
         // Long passes (the target shortens them to its budget of VM
         // seconds): one VM of the most vCPUs at the highest constant load
         // on the fastest host, changing its load once a pass.
         sim.Add("one-vm-long-passes",
                 "@@hosts.txt\nhost1\n@@simhosts.txt\nhost1 2147483247 16384 1 100 1 60 60 2 1000\n"
                 "@@resources.txt\nvm vm1 user 1000 0 unlimited 10240 0 unlimited [ - ]\n@@simvms.txt\n"
                 "vm1 65536 4096 constant 1000000 0 constant 86400 0 10 20 constant 2048 0 constant 86400 0 0 "
                 "host1 allHosts\n@@poll\n86400\n");
         AddFindings(sim, "siminput");
      }
      AddWholeInputSeeds(dir);
   } catch (const QorException& e) {
      fprintf(stderr, "fuzz_seeds: %s\n", e.what());
      return 1;
   }
   return 0;
}
