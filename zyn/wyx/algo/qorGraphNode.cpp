// Graph-node position record.

#include "wyx/algo/qorGraphNode.h"

#include <climits>

namespace {

// Relaxed order is enough: fetch_add still hands each caller a distinct number, and no other data
// is published through the counter.
std::atomic<uint64_t> gNextCreationSeq{0};

} // namespace

GraphNode::GraphNode()
   : _pos(-1),
     _creationSeq(gNextCreationSeq.fetch_add(1, std::memory_order_relaxed))
{
}

// _prereqPos is left out of the initializers, so it starts empty instead of being copied.
GraphNode::GraphNode(const GraphNode& other)
   : Brakvel::Object(),
     Brakvel::ObjectImpl(other),
     _pos(-1),
     _creationSeq(gNextCreationSeq.fetch_add(1, std::memory_order_relaxed))
{
}

GraphNode::~GraphNode() = default;

void GraphNode::Dump(FILE* file) const
{
   // The count goes first because Load needs it to know how many positions follow: place 2 with
   // prerequisites 0 and 1 writes 2, 2, then 0, 1.
   QorDumpWrite(file, "GraphNode\t%d\t%zu\nGraphNode::_prereqPos\t", _pos, _prereqPos.size());
   for (int pos : _prereqPos) {
      QorDumpWrite(file, "%d\t", pos);
   }
   QorDumpWrite(file, "\n");
}

void GraphNode::Load(FILE* file)
{
   int pos = -1;
   int count = 0;
   // A place is -1 (a node never numbered) or a place in the dumped list;
   // LinkByPositions links only places inside the list.
   QorDumpReadFields(file,
                     {{"GraphNode::_pos", -1, QOR_DUMP_INT_MAX},
                      {"GraphNode::_prereqPos count", 0, static_cast<long long>(QOR_DUMP_MAX_COUNT)}},
                     "GraphNode\t%d\t%d\nGraphNode::_prereqPos\t", &pos, &count);
   // Filled locally, so a record that fails midway leaves the node's own fields untouched.
   std::set<int> prereqPos;
   for (int i = 0; i < count; i++) {
      int prereq = 0;
      QorDumpReadFields(file, {{"GraphNode::_prereqPos", -1, QOR_DUMP_INT_MAX}}, "%d\t", &prereq);
      // A repeated position collapses here, so the set may end up smaller than count.
      prereqPos.insert(prereq);
   }
   QorDumpRead(file, "\n");
   _pos = pos;
   _prereqPos.swap(prereqPos);
}
