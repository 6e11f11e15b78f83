// Forward declarations of the classes of the cluster model, the engine's
// interfaces and the service interface, for headers that only pass them
// around by pointer or counted reference.
#pragma once

// Base classes and values.
class QorException;
class QorObject;
class QorNode;
struct QorObjectSmaller;
class QorAlloc;
class QorResourceAllocInfo;
class QorHostSet;
class ZynQorUtil;
class DataSummary;

// Model objects.
class QorVm;
class QorVmNetwork;
class QorVmFtInfo;
class QorHost;
class QorCapacity;
class QorDatastore;
class QorDisk;
class QorDiskBacking;
class QorGroup;
class QorDomainConfig;
struct QorSanityContext;
class QorOptions;
class QorNetVm;
class QorNetHost;
class QorVnic;
class QorVnicResource;

// Actions, recommendations, faults, placement groups.
class QorActionBase;
class QorActionZabrix;
class QorActionStorageZabrix;
class QorActionChangeResourceSettings;
class QorActionPower;
class QorActionInitPlace;
class QorActionInfraUpdateHa;
class QorRecommendation;
class QorFaults;
class QorInitPlaceVm;
class QorInitPlaceGroup;
class QorInitPlaceFtGroup;

// Statistics and allocation trees.
class QorObjectStats;
class QorVmStats;
class QorHostStats;
class QorDataStoreStats;
class QorStorageStats;
class QorDomainStats;
class QorClusterAllocTree;

// Service interface and engine modules.
class QorSpi;
class QorModule;
class QorResourceModule;
class QorRebalanceModule;
class QorStorageIOModule;
class QorHostFairness;
class QorVmFairness;
