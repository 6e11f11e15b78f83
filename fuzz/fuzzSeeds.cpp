// Writes the seed corpus of the dump-reader fuzz targets with the model's own
// writers: a small cluster with every kind of record (hosts, pools, VMs with
// disks, fault tolerance and network ports, datastores, pending
// recommendations of every action type, statistics), the default records,
// and a dictionary of the labels the records use.
//
//    fuzz_seeds <directory>
//
// makes <directory>/<target>/<seed> for every target and
// <directory>/<target>.dict.

#include "brakvel/log.h"
#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"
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

Ref<QorHost> MakeHost(QorId id, const std::string& name)
{
   auto host = MakeRef<QorHost>(id, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::HostSystem>(), "host-" + std::to_string(id)),
                                name);
   host->_numCpuCores = 8;
   host->_numCpuThreads = 16;
   host->_cpuMhz = 2400;
   host->_rawCap[QOR_RESOURCE_CPU] = 19200;
   host->_rawCap[QOR_RESOURCE_MEM] = 65536;
   host->SetCapacity(18000, 60000);
   host->SetUncapCapacity(19200, 65536);
   host->_connectedDatastores = {40, 41};
   return host;
}

Ref<QorGroup> MakePool(QorId id, const std::string& name, QorGroup* parent, int cpuRes, bool expandable)
{
   auto moRef = Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ResourcePool>(), "resgroup-" + std::to_string(id));
   auto pool = MakeRef<QorGroup>(moRef, name, id);
   pool->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = cpuRes;
   pool->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation = expandable;
   pool->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = expandable;
   if (parent != nullptr) {
      parent->AddChild(pool);
   }
   return pool;
}

Ref<QorVm> MakeVm(QorId id, const std::string& name, QorGroup* parent, ZynQorVmState state, QorId runningOn)
{
   auto vm = MakeRef<QorVm>(id, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::VirtualMachine>(), "vm-" + std::to_string(id)),
                            name, parent);
   vm->_vmState = state;
   vm->_numVcpus = 2;
   vm->_memMB = 4096;
   vm->_runningOn = runningOn;
   if (parent != nullptr) {
      parent->AddChild(vm);
   }
   return vm;
}

struct Cluster {
   Ref<QorDomainConfig> config;
   Ref<QorDomainStats> stats;
   std::vector<Ref<QorHost>> hosts;
   std::vector<Ref<QorVm>> vms;
   std::vector<Ref<QorDatastore>> datastores;
   std::vector<Ref<QorDisk>> disks;
   QorRecList recommendations;
};

// A recommendation of each kind, the later ones after the earlier ones.
QorRecList MakeRecommendations()
{
   auto consolidate = MakeRef<QorRecommendation>(3, powerSaving);
   consolidate->AddAction(MakeRef<QorActionPower>(3, true, true));
   consolidate->AddAction(MakeRef<QorActionZabrix>(21, 1, 3, true));
   consolidate->AddAction(MakeRef<QorActionPower>(1, false, true));

   auto storage = MakeRef<QorRecommendation>(2, fairnessCpuAvg);
   auto move = MakeRef<QorActionStorageZabrix>(0x80000010, 21, 40, 41, std::vector<int>{2000, 2001},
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

Cluster MakeCluster()
{
   Cluster c;
   auto h1 = MakeHost(1, "esx-1");
   auto h2 = MakeHost(2, "esx 2");
   auto h3 = MakeHost(3, "esx-3");
   h2->_supportsHyf = true;
   h2->SetHostState(QOR_HOST_ENTER_STANDBY);
   h3->_availPortsPerDvs = {{"prod net", 120}, {"vmotion", 8}};
   h3->_network2Switch = {{"prod net", "dvs-1"}, {"vmotion", "dvs-2"}};
   h3->_netHost = MakeRef<QorNetHost>("esx-3", QorNetHost::PnicCapacityMap{{"vmnic0", 10000}, {"vmnic1", 10000}},
                                      QorNetHost::VnicToPnicMap{{"vm-21:4000", "vmnic1"}});
   h3->_netHost->_uplinkNameToPnicMap["dvs-1"] = {{"uplink1", "vmnic0"}};
   c.hosts = {h1, h2, h3};

   auto root = MakePool(10, "root", nullptr, 50000, false);
   auto poolA = MakePool(11, "pool A", root.GetPtr(), 4000, true);
   auto poolB = MakePool(12, "pool-B", poolA.GetPtr(), 0, false);
   QorAlloc onHost;
   onHost._resAlloc[QOR_RESOURCE_CPU]._reservation = 1500;
   poolA->SetCurAllocOnHost(1, onHost);

   auto on = MakeVm(20, "vm-on", poolB.GetPtr(), QOR_VM_POWERED_ON, 1);
   auto mig = MakeVm(21, "web 01", poolA.GetPtr(), QOR_VM_HOT_MIGRATING, 1);
   auto pon = MakeVm(24, "vm-pon", root.GetPtr(), QOR_VM_POWERING_ON, QOR_INVALID_ID);
   auto spare = MakeVm(26, "spare-1", root.GetPtr(), QOR_VM_SPARE, QOR_INVALID_ID);
   mig->_destHostId = 2;
   mig->_automationLevel = QOR_PARTIALLY_AUTOMATIC;
   mig->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 2048;
   mig->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 120;
   mig->_compatSet.AddHostId(1);
   mig->_compatSet.AddHostId(2);
   mig->_compatSetNoHardRules.AddHostId(1);
   mig->_preferredSet.AddHostId(2);
   mig->AddAffineVm(20);
   mig->AddIncompatibleVm(24);
   mig->_zabrixTm.AddOneZabrixTime(12, 800, 300, 150);
   mig->_predictedOverheadMap.SetOverhead("host-1", 52428800);
   mig->_predictedOverheadMap.SetOverhead("host-2", 53477376);
   mig->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "prod net", "Network adapter 1");
   mig->AddNetworkPort(QOR_UNKNOWN_SWITCH, "backup", "");
   mig->_isPylCollection = true;
   mig->_collectionId = "coll-1";
   mig->_parentForkGroupId = "fork-parent-1";
   auto ft = MakeRef<QorVmFtInfo>();
   ft->_isPrimary = true;
   ft->_enabledVmsInGroup = {21, 22};
   ft->_islands.emplace_back();
   ft->_islands.back().AddHostId(1);
   ft->_islands.back().AddHostId(3);
   ft->_setToUse = mig->_compatSet;
   mig->_ftInfo = ft;
   mig->_netVm = MakeRef<QorNetVm>("vm-21:");
   mig->_netVm->AddVnic(4000, 100, DVS, {"uplink1"}, "sw-1", "pg-1");
   mig->_netVm->AddVnic(4001, 300, TRZ, {}, "sw-2", "overlay");
   c.vms = {on, mig, pon, spare};

   c.config = MakeRef<QorDomainConfig>(1000000, QorIdSet<QorHost>(c.hosts.begin(), c.hosts.end()),
                                       QorIdSet<QorVm>(c.vms.begin(), c.vms.end()),
                                       QorResGroupMap{{root->_moRef->ToString(), root},
                                                      {poolA->_moRef->ToString(), poolA},
                                                      {poolB->_moRef->ToString(), poolB}},
                                       3, 3, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ComputeResource>(), "domain-c1"));
   c.config->_resourceRoot = root;
   c.config->_spareVms.push_back(spare);

   // Two datastores; the disks of two VMs share a base file on the first.
   auto ds1 = MakeRef<QorDatastore>(40, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::Datastore>(), "datastore-40"), "ds1");
   auto ds2 = MakeRef<QorDatastore>(41, nullptr, "ds 2");
   ds1->_url = "ds:///vmfs/volumes/ds1/";
   ds1->_capacityMB = 1000000;
   ds1->_usedMB = 250000;
   ds1->_connectedHosts = {1, 2, 3};
   ds1->_vmIds = {20, 21};
   ds1->_supportedProfiles = {"gold"};
   ds1->_supportedFeatures = {ThinProvisioned};
   ds2->_connectedHosts = {1, 2};
   ds2->_vmIds = {24};
   ds2->_correlatedDatastores = {40};
   auto base = MakeRef<QorDiskBacking>("cid-base", "[ds1] base/base.vmdk", 8000);
   auto topOn = MakeRef<QorDiskBacking>("cid-on", "[ds1] vm-on/delta.vmdk", 100, base);
   auto mid = MakeRef<QorDiskBacking>("cid-mid", "[ds1] web/mid.vmdk", 50, base);
   auto topMig = MakeRef<QorDiskBacking>("cid-mig", "[ds1] web/delta.vmdk", 20, mid);
   for (const auto& b : {base, topOn, mid, topMig}) {
      ds1->AddDiskBacking(b);
   }
   auto diskOn = MakeRef<QorDisk>(2000, 20, c.config->GetQorIdForDisk(20, 2000), 40, 10000);
   diskOn->_name = "Hard disk 1";
   diskOn->SetDiskBacking(topOn);
   on->_disks.push_back(diskOn);
   auto diskMig = MakeRef<QorDisk>(2000, 21, c.config->GetQorIdForDisk(21, 2000), 40, 10000);
   diskMig->SetDiskBacking(topMig);
   diskMig->_affineDisks = {diskOn->_id};
   diskMig->_requiredFeatures = {ThinProvisioned, SparseDisk};
   diskMig->_diskState = QOR_VM_HOT_MIGRATING;
   diskMig->_dstDatastoreId = 41;
   diskMig->_profileId = "gold";
   mig->_disks.push_back(diskMig);
   auto diskPon = MakeRef<QorDisk>(2001, 24, c.config->GetQorIdForDisk(24, 2001), 41, 2048);
   diskPon->SetDiskBacking(MakeRef<QorDiskBacking>("cid-pon", "[ds 2] vm-pon/disk.vmdk", 1024));
   diskPon->_isGuxDisk = true;
   diskPon->_guxDiskId = "gux-7";
   ds2->AddDiskBacking(diskPon->_backing);
   pon->_disks.push_back(diskPon);
   c.config->AddNewObject(ds1);
   c.config->AddNewObject(ds2);
   c.datastores = {ds1, ds2};
   c.disks = {diskOn, diskMig, diskPon};

   c.config->_storageProfiles = {"gold", "silver"};
   c.config->_inQuarantine.AddHostId(3);
   c.config->_enteringMaintenanceMode.AddHostId(2);
   c.config->_allQuarantinedExceptMaint.AddHostId(3);
   QorHostSet forkHosts;
   forkHosts.AddHostId(1);
   c.config->_kasloParent2HostIds["fork-parent-1"] = forkHosts;
   c.config->_kasloChild2Parents["fork-child-1"] = {MakeVm(90, "fork-parent-vm", nullptr, QOR_VM_POWERED_ON, 1)};
   c.config->_kasloChild2Parents["fork-child-2"] = {};
   c.config->_isInfraUpdateHaEnabled = true;
   c.config->_proactiveWyxEnabled = true;
   c.recommendations = MakeRecommendations();
   c.config->_pendingActions = {c.recommendations.front(), c.recommendations.back()};

   // Statistics of every host and running VM, storage histories, CPU and
   // memory percentiles and the sample grid.
   c.stats = MakeRef<QorDomainStats>(3600, 60);
   const QorTime t0 = 600000000;
   const QorTime minute = QOR_STAT_SAMPLE_INTERVAL;
   for (QorId h : {1, 2, 3}) {
      for (QorTime i = 0; i < 3; i++) {
         c.stats->PushNewHostStat(h, QOR_HOST_SAMPLE_PERIOD_SEC, t0 + i * minute, 20.0f);
         c.stats->PushNewHostStat(h, QOR_HOST_CPU_RESV, t0 + i * minute, 1000.0f + h);
      }
      c.stats->_hostStats[h]->_statsAvailable = true;
   }
   for (QorId v : {20, 21, 24}) {
      for (QorTime i = 0; i < 6; i++) {
         c.stats->PushNewVmStat(v, QOR_VM_CPU_ACT_AVG_ONE_MIN, t0 + i * minute, 100.5f * (i % 3 + 1));
         c.stats->PushNewVmStat(v, QOR_VM_MEM_ACTIVE, t0 + i * minute, 512.25f);
         c.stats->PushNewVmStat(v, QOR_VM_CPU_PREDICTED, t0 + i * minute, 300.0f + i);
      }
      c.stats->PushNewVmStat(v, QOR_VM_STAT_SAMPLE_COUNT, t0, 6.0f);
      c.stats->PushNewVmStat(v, QOR_VM_MEM_GRANTED, t0, 2048.0f);
      c.stats->_vmStats[v]->_statsAvailable = true;
   }
   for (QorTime i = 0; i < 3; i++) {
      c.stats->_timeStamps->AddNewStat(QorStat(t0 + i * minute, 0.0f));
   }
   for (int day = 0; day < 2; day++) {
      auto ds = MakeRef<QorDataStoreStats>();
      ds->valid = 1;
      ds->day = day;
      ds->duration = 86400000000LL;
      for (int p = 0; p < NUM_PERCENTILES; p++) {
         ds->oioRead[p] = 1.5 * (p + 1);
         ds->latRead[p] = 2.25 * (p + 1);
         ds->iopsWrite[p] = 100 * (p + 1);
      }
      ds->slope = 0.75;
      ds->intercept = 1.5;
      c.stats->SetDsStats(40, ds);
      auto tulk = MakeRef<QorTulkStats>();
      tulk->valid = 1;
      tulk->SetDefaultTulkStats();
      tulk->spaceCommittedAvgRate = 12.5;
      c.stats->AddTulkStats(diskOn->_id, tulk);
   }
   auto pct = c.stats->GetVmCpuMemStats(20);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      pct->cpuactive[p] = 10.0f * (p + 1);
      pct->memactive[p] = 20.0f * (p + 1);
   }
   c.config->PickEntitiesWithStats({20, 21, 24}, {1, 2, 3});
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

} // namespace

int main(int argc, char** argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: %s <directory>\n", argv[0]);
      return 2;
   }
   const std::string dir = argv[1];
   MakeDir(dir);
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
         for (const auto& vm : c.vms) {
            vms.Add("vm-" + std::to_string(vm->GetId()), WriteText([&](FILE* f) { vm->Dump(f); }));
         }
         vms.Add("default", WriteText([](FILE* f) { MakeRef<QorVm>()->Dump(f); }));
      }
      {
         Corpus hosts(dir, "host");
         for (const auto& host : c.hosts) {
            hosts.Add("host-" + std::to_string(host->GetId()), WriteText([&](FILE* f) { host->Dump(f); }));
         }
         hosts.Add("default", WriteText([](FILE* f) { MakeRef<QorHost>()->Dump(f); }));
      }
      {
         Corpus datastores(dir, "datastore");
         for (const auto& ds : c.datastores) {
            datastores.Add("ds-" + std::to_string(ds->GetId()), WriteText([&](FILE* f) { ds->Dump(f); }));
         }
         datastores.Add("default", WriteText([](FILE* f) { MakeRef<QorDatastore>()->Dump(f); }));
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
         WriteSeries(samples, "vm-21", *c.stats->_vmStats.at(21));
         WriteSeries(samples, "host-1", *c.stats->_hostStats.at(1));
      }
      c.config->Cleanup();
   } catch (const QorException& e) {
      fprintf(stderr, "fuzz_seeds: %s\n", e.what());
      return 1;
   }
   return 0;
}
