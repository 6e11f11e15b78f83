// Nodes of the dependency graphs that the model dumps (recommendations,
// actions, placement entries and groups): the node's position in its dumped
// list and the positions of its prerequisites, and the generic numbering,
// copying and reading of a list of nodes.
//
// Positions are list places: a writer numbers the list (SetPosInList) just
// before writing it, and a reader rebuilds the prerequisite links from the
// positions it reads (LoadGraph); pointers never reach a dump.
#pragma once

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class GraphNode : public Brakvel::ObjectImpl {
public:
   GraphNode();
   // A copy is a new node: no position, no prerequisite positions, its own
   // creation number.
   GraphNode(const GraphNode& other);
   GraphNode& operator=(const GraphNode&) = delete;
   ~GraphNode() override;

   // "GraphNode\t%d\t%zu\nGraphNode::_prereqPos\t", each position as "%d\t"
   // in ascending order, "\n". The owner fills the positions first.
   virtual void Dump(FILE* file) const;
   // Reads the record above (the count as "%d"); replaces _pos and
   // _prereqPos. Raises QorException when it does not read.
   virtual void Load(FILE* file);

   // The node's own id when its class has one that must be unique within a
   // list (recommendations): true with the id. Nodes without ids answer
   // false.
   virtual bool GetGraphId(QorId& id) const
   {
      (void)id;
      return false;
   }

   // Process-wide creation number: the order of the sets of nodes that have
   // no id of their own (actions, placement entries and groups), so that
   // walking them never depends on addresses.
   uint64_t GetCreationSeq() const { return _creationSeq; }

   int _pos;                // place in the dumped list, -1 when new
   std::set<int> _prereqPos; // places of the prerequisites in that list

private:
   uint64_t _creationSeq;
};

// Order of node sets by creation number (nodes without an id).
struct GraphNodeSeqLess {
   bool operator()(const GraphNode* a, const GraphNode* b) const
   {
      return a->GetCreationSeq() < b->GetCreationSeq();
   }
   template <class T, class U>
   bool operator()(const Brakvel::Ref<T>& a, const Brakvel::Ref<U>& b) const
   {
      return a->GetCreationSeq() < b->GetCreationSeq();
   }
};

// The prerequisite links that every node class keeps: it holds its
// prerequisites (counted references, in `prerequisites`) and each of them
// points back at it from its dependent set (plain pointers; `dependents`
// names that member of the class). These three keep both sides in step.

// True when `target` is `from` or one of its direct or indirect
// prerequisites (followed through GetPrerequisites, by identity).
template <class Node>
bool GraphReaches(const Node* from, const Node* target)
{
   std::vector<const Node*> stack{from};
   std::unordered_set<const Node*> visited{from}; // membership only, never walked
   while (!stack.empty()) {
      const Node* node = stack.back();
      stack.pop_back();
      if (node == target) {
         return true;
      }
      for (const auto& prereq : node->GetPrerequisites()) {
         if (visited.insert(prereq.GetPtr()).second) {
            stack.push_back(prereq.GetPtr());
         }
      }
   }
   return false;
}

// Holds `other` as a prerequisite of `self` and records `self` among its
// dependents; answers whether the link was made. Refused: a null `other`,
// `self` itself, a link that would close a cycle (`other` already depending
// on `self`: counted references around a cycle would never be released),
// and a prerequisite the set already holds (for sets keyed by id, also
// another node with the same id: then no back link is recorded either, so
// that no dependent set points at a node that does not hold its
// prerequisite).
template <class Node, class PrereqSet, class DependentSet>
bool GraphAddPrerequisite(Node* self, PrereqSet& prerequisites, DependentSet Node::*dependents, Node* other)
{
   if (other == nullptr || other == self || GraphReaches<Node>(other, self)) {
      return false;
   }
   if (!prerequisites.insert(Brakvel::Ref<Node>(other)).second) {
      return false;
   }
   (other->*dependents).insert(self);
   return true;
}

// Removes `node` itself from a dependent set. Sets keyed by id may hold
// another node with the same id (a copy), which stays.
template <class Node, class DependentSet>
void GraphEraseDependent(DependentSet& set, Node* node)
{
   auto it = set.find(node);
   if (it != set.end() && *it == node) {
      set.erase(it);
   }
}

// Removes `self` from other's dependents, then releases `other`.
template <class Node, class PrereqSet, class DependentSet>
void GraphDeletePrerequisite(Node* self, PrereqSet& prerequisites, DependentSet Node::*dependents, Node* other)
{
   if (other == nullptr) {
      return;
   }
   GraphEraseDependent(other->*dependents, self);
   auto it = prerequisites.find(Brakvel::Ref<Node>(other));
   if (it != prerequisites.end() && it->GetPtr() == other) {
      prerequisites.erase(it); // may release the last count of `other`
   }
}

// For the destructor of `self`: leaves no plain pointer to it in the
// dependent sets of its prerequisites, which may outlive it.
template <class Node, class PrereqSet, class DependentSet>
void GraphUnlinkFromPrerequisites(Node* self, const PrereqSet& prerequisites, DependentSet Node::*dependents)
{
   for (const auto& prereq : prerequisites) {
      GraphEraseDependent(prereq.GetPtr()->*dependents, self);
   }
}

// Numbers the nodes 0, 1, 2 ... in list order (each _pos) and adds each
// node's number to the _prereqPos of its dependents. Positions describe one
// list: the nodes' old positions are cleared first (so removed links leave
// nothing stale behind), and only dependents inside the list are given one.
// Node classes answer GetDependents() with pointers to their dependents.
template <class List>
void SetPosInList(const List& list)
{
   std::unordered_set<const GraphNode*> members; // membership only, never walked
   int pos = 0;
   for (const auto& node : list) {
      node->_pos = pos++;
      node->_prereqPos.clear();
      members.insert(node.GetPtr());
   }
   for (const auto& node : list) {
      for (auto* dependent : node->GetDependents()) {
         if (members.count(dependent) != 0) {
            dependent->_prereqPos.insert(node->_pos);
         }
      }
   }
}

// Appends to `dst` a copy of each node of `src` (CloneGraphNode, found for
// the node class: the copy constructor for recommendations, CloneQorAction
// for actions) and links the copies as the originals are linked among
// themselves; prerequisites outside `src` are not linked.
template <class T>
void CloneGraph(const std::list<Brakvel::Ref<T>>& src, std::list<Brakvel::Ref<T>>& dst)
{
   std::unordered_map<const T*, T*> copyOf; // lookup only, never walked
   std::vector<std::pair<const T*, T*>> pairs;
   pairs.reserve(src.size());
   for (const auto& node : src) {
      Brakvel::Ref<T> copy = CloneGraphNode(*node);
      dst.push_back(copy);
      copyOf.emplace(node.GetPtr(), copy.GetPtr());
      pairs.emplace_back(node.GetPtr(), copy.GetPtr());
   }
   for (const auto& pair : pairs) {
      for (const auto& prereq : pair.first->GetPrerequisites()) {
         auto it = copyOf.find(prereq.GetPtr());
         if (it != copyOf.end()) {
            pair.second->AddPrerequisite(it->second);
         }
      }
   }
}

// Links nodes just read, in their list order: each node gets as
// prerequisites the nodes at the places its _prereqPos names (ascending). A
// place outside the list, or the node's own place, is not linked. Raises
// QorException (at the current position of `file`) when two nodes have the
// same id (GraphNode::GetGraphId), or when the places name a cycle; the
// links made before stay, and they never form a cycle.
template <class T>
void LinkByPositions(const std::vector<T*>& nodes, FILE* file)
{
   std::unordered_set<QorId> ids; // membership only, never walked
   for (size_t i = 0; i < nodes.size(); i++) {
      QorId id = QOR_INVALID_ID;
      if (nodes[i]->GetGraphId(id) && !ids.insert(id).second) {
         throw QorException::AtFile(file, "GraphNode",
                                    "node " + std::to_string(i) + " has the id " + std::to_string(id) +
                                       " of an earlier node");
      }
   }
   for (size_t i = 0; i < nodes.size(); i++) {
      for (int pos : nodes[i]->_prereqPos) {
         if (pos >= 0 && static_cast<size_t>(pos) < nodes.size() && static_cast<size_t>(pos) != i &&
             !nodes[i]->AddPrerequisite(nodes[pos])) {
            throw QorException::AtFile(file, "GraphNode::_prereqPos",
                                       "node " + std::to_string(pos) + " as a prerequisite of node " +
                                          std::to_string(i) + " closes a cycle");
         }
      }
   }
}

// Reads a dumped node list: the count ("%d\n"), then that many nodes, each
// default-constructed and filled by its Load, appended to `list` in order;
// then the nodes are linked by their positions (LinkByPositions). A record
// that does not read, two nodes with one id and a cycle raise QorException;
// the nodes read before stay in the list (unlinked when a record did not
// read).
template <class T>
void LoadGraph(std::list<Brakvel::Ref<T>>& list, FILE* file)
{
   size_t count = QorDumpReadCount(file, "%d\n");
   std::vector<T*> nodes;
   for (size_t i = 0; i < count; i++) {
      Brakvel::Ref<T> node = Brakvel::MakeRef<T>();
      node->Load(file);
      list.push_back(node);
      nodes.push_back(node.GetPtr());
   }
   LinkByPositions(nodes, file);
}
