// Percentile statistics of datastores, virtual disks and VMs (CPU and memory),
// and the seven-day history that keeps one record per day. Each array holds
// the 50th to 90th percentile (QorPercentile indexes).
#pragma once

#include "brakvel/object.h"
#include "wyx/algo/base/qorTypes.h"

#include <cstdint>
#include <cstdio>
#include <vector>

// Common part of every percentile record: whether it holds measured data and
// the period it covers (times in microseconds).
class QorStorageStats : public Brakvel::ObjectImpl {
public:
   int valid = 0;
   int day = 0;
   int64_t duration = 0;
   int64_t startTimeStamp = 0;
   int64_t endTimeStamp = 0;

   // "valid:..\tday:..\tduration:..\tstartTime:..\tendTime:..\n"
   void DumpStorageStats(FILE* file) const;
   void LoadStorageStats(FILE* file);
};

// Statistics of one virtual disk.
class QorTulkStats : public QorStorageStats {
public:
   float oioRead[NUM_PERCENTILES] = {};
   float oioWrite[NUM_PERCENTILES] = {};
   int wRead[NUM_PERCENTILES] = {};
   int wWrite[NUM_PERCENTILES] = {};
   int readKbps[NUM_PERCENTILES] = {};
   int writeKbps[NUM_PERCENTILES] = {};
   double spaceCommittedAvgRate = 0.0;

   // Outstanding I/Os 1..5 per percentile and the matching queue weights.
   void SetDefaultTulkStats();
   // Adds the other's arrays and rate, keeps the smaller duration, valid.
   void AddStats(const QorTulkStats& other);
   // Takes over the other's values on a new record (time stamps stay 0).
   void InitFrom(const QorTulkStats& other);
   // Clamps outstanding I/Os to 0..128 and the weights to what they allow.
   void CheckTulkstatsSanity();

   void Dump(FILE* file) const;
   void Load(FILE* file);
};

// Statistics of one datastore, with its latency model.
class QorDataStoreStats : public QorStorageStats {
public:
   double oioRead[NUM_PERCENTILES] = {};
   double oioWrite[NUM_PERCENTILES] = {};
   double latRead[NUM_PERCENTILES] = {};
   double latWrite[NUM_PERCENTILES] = {};
   double vmObservedLatency[NUM_PERCENTILES] = {};
   int iopsRead[NUM_PERCENTILES] = {};
   int iopsWrite[NUM_PERCENTILES] = {};
   int blocksRead[NUM_PERCENTILES] = {};
   int blocksWrite[NUM_PERCENTILES] = {};
   int wRead[NUM_PERCENTILES] = {};
   int wWrite[NUM_PERCENTILES] = {};
   double slope = 0.0;
   double intercept = 0.0;

   // Clamps outstanding I/Os to 0..1024 and negative latencies to 0.
   void CheckDatastoreStatsSanity();
   // Logs percentiles out of order, then sorts the measured arrays ascending.
   void SortPercentiles();

   void Dump(FILE* file) const;
   void Load(FILE* file);
};

// CPU and memory activity percentiles of one VM.
class QorVmCpuMemStats : public QorStorageStats {
public:
   float cpuactive[NUM_PERCENTILES] = {};
   float memactive[NUM_PERCENTILES] = {};

   void Dump(FILE* file) const;
   void Load(FILE* file);
};

enum StorageHistDays {
   HIST_CURRENT_STATS = 0,
   HIST_1_DAY_AGO = 1,
   HIST_2_DAY_AGO = 2,
   HIST_3_DAY_AGO = 3,
   HIST_4_DAY_AGO = 4,
   HIST_5_DAY_AGO = 5,
   HIST_6_DAY_AGO = 6,
   HIST_MAX_DAYS = 7,
};

// One record per day, the current day first; empty days are null.
template <class T>
class StatsHistory {
public:
   StatsHistory() : _history(HIST_MAX_DAYS) {}

   // The new record becomes the current day; days 0..5 move to 1..6 and the
   // oldest record is released.
   void Push(const Brakvel::Ref<T>& record);
   // The record of a day, null for an empty day or a day beyond the history.
   Brakvel::Ref<T> Get(int day) const;

   void Dump(FILE* file) const;
   // Reads a history written by Dump into this (empty) history. Slot ids
   // outside 0..6 and a count other than 7 fail with QorException.
   void Load(FILE* file);

   std::vector<Brakvel::Ref<T>> _history;
};

extern template class StatsHistory<QorDataStoreStats>;
extern template class StatsHistory<QorTulkStats>;
