// Forward declarations of the balancing engine's classes, for headers that
// only pass them around by pointer or counted reference.
#pragma once

// Entitlement records and goodness metrics.
class QorEntitled;
class QorEntitlements;
struct EntitledChange;
class QorGoodnessMetric;
class StandardDeviation;
class JainsFairnessIndex;
class FreeResourceRatio;

// Working copies of the model.
class QorSnapshot;
class QorResourceConsumerInfo;
class QorRebalVm;
class QorAffinGroupInfo;
class QorAffinSetInfo;
struct QorAffinGroupInfoLarger;
class QorResourceProvider;
class QorRebalHost;
class QorRebalGroup;
struct QorRebalHostSmaller;

// The algorithm object and what it carries.
class QorRebalanceAlgorithm;
class QorMoveProp;
struct QorCandidateMemo;
struct QorMoveFigures;
struct QorMoveRules;
class QorMoveSearchMemo;
struct GoodnessLargerThan;
class WyxClusterData;
class WyxConstraintsManager;
class ResourceFaultArgument;
class RuleInfoArgument;
struct QorDotResVector;
struct DotProduct;
struct QorResourceConsumerInfoLarger;
struct StateAutoComparator;
struct QorResLessThan;

// Module kinds.
class QorRebalanceModule;
class QorStorageIOModule;
