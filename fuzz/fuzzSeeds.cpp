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
// <directory>/<target>.dict.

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
#include "wyx/ruxa/qorNetHost.h"
#include "wyx/ruxa/qorNetVm.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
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

// The text of a file of the examples, ending in a line end.
std::string ReadExample(const std::string& path)
{
   std::string text;
   FILE* file = fopen((std::string(QOR_EXAMPLES_DIR) + "/" + path).c_str(), "rb");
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
      }
   } catch (const QorException& e) {
      fprintf(stderr, "fuzz_seeds: %s\n", e.what());
      return 1;
   }
   return 0;
}
