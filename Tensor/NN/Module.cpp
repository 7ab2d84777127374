// Module trees: traversal by dotted paths, checked updates, freezing and child replacement.
#include "Tensor/NN/Module.h"

#include <algorithm>
#include <set>

#include "Tensor/Ops/OpsCommon.h"

namespace tensor::nn {

namespace {

// An empty prefix adds no dot, so the root's own parameter stays "scale" while a nested one
// becomes "blocks.0.scale".
std::string join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

std::string listOf(const std::vector<std::string>& keys) {
  std::string r;
  for (size_t i = 0; i < keys.size(); ++i) r += (i ? ", " : "") + keys[i];
  return r;
}

// Falls back to the aliasing constructor with an empty owner when no shared_ptr owns the module,
// for instance one on the stack or still in its constructor. Such a handle keeps nothing alive, so
// it must not outlast the module.
std::shared_ptr<Module> handleOf(Module* m) {
  auto owned = m->weak_from_this().lock();
  if (owned) return owned;
  return std::shared_ptr<Module>(std::shared_ptr<Module>(), m);  // not owned by a shared_ptr: non-owning
}

}  // namespace

void Module::registerParameter(const std::string& name, Array& slot) { params_.emplace_back(name, &slot); }
void Module::addChildSlot(const std::string& name, ChildSlot slot) { childSlots_.emplace_back(name, std::move(slot)); }
void Module::addListSlot(const std::string& name, ListSlot slot) { listSlots_.emplace_back(name, std::move(slot)); }

// Member children come first, then list entries, however the two kinds were interleaved at
// registration. A null list entry is skipped without renumbering: with entry 1 null, the names are
// heads.0 and heads.2.
std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::children() {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  for (auto& [name, slot] : childSlots_)
    if (auto m = slot.get()) out.emplace_back(name, m);
  for (auto& [name, slot] : listSlots_) {
    // Sizes and entries are read through the slot at each call, so a list filled or resized after
    // registration is seen as it is now.
    const size_t n = slot.size();
    for (size_t i = 0; i < n; ++i)
      if (auto m = slot.get(i)) out.emplace_back(name + "." + std::to_string(i), m);
  }
  return out;
}

// A leaf module is listed but not descended into, and a leaf root yields at most itself. A module
// held by two slots appears once under each path.
std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::namedModules(bool includeSelf) {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  if (includeSelf) out.emplace_back("", handleOf(this));
  // Depth first without recursion: a stack of (prefix, module), children pushed in reverse.
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> stack;
  if (!leaf_) {
    auto c = children();
    for (auto it = c.rbegin(); it != c.rend(); ++it) stack.push_back(*it);
  }
  while (!stack.empty()) {
    // Copied rather than bound by reference: pop_back destroys the entry, and the pushes below may
    // reallocate the stack.
    auto [path, m] = stack.back();
    stack.pop_back();
    out.emplace_back(path, m);
    if (m->leaf_) continue;
    auto c = m->children();
    for (auto it = c.rbegin(); it != c.rend(); ++it) stack.emplace_back(join(path, it->first), it->second);
  }
  return out;
}

Parameters Module::localParameters() const {
  Parameters p;
  for (const auto& [name, slot] : params_)
    if (!slot->isNull()) p[name] = *slot;
  return p;
}

// The const_cast is needed because namedModules hands out mutable handles; nothing in the tree is
// changed here.
Parameters Module::parameters() const {
  Parameters p = localParameters();
  for (auto& [path, m] : const_cast<Module*>(this)->namedModules(false))
    for (auto& [name, a] : m->localParameters()) p[join(path, name)] = a;
  return p;
}

// Frozen names are kept per module without a path, so the test uses the bare name before join adds
// the prefix.
Parameters Module::trainableParameters() const {
  Parameters p;
  for (auto& [path, m] : const_cast<Module*>(this)->namedModules(true))
    for (auto& [name, a] : m->localParameters())
      if (std::find(m->frozen_.begin(), m->frozen_.end(), name) == m->frozen_.end()) p[join(path, name)] = a;
  return p;
}

// Works in two passes: every key is checked first and arrays are assigned only afterwards, so a
// rejected update leaves the tree untouched. Null parameters get no slot, hence a key naming one
// counts as unknown. With Verify::None shapes are not compared either, and a known key is assigned
// whatever its shape.
void Module::update(const Parameters& parameters, Verify verify, const WeightOrigins& origins) {
  std::map<std::string, Array*> slots;
  for (auto& [path, m] : namedModules(true))
    for (auto& [name, slot] : m->params_)
      if (!slot->isNull()) slots[join(path, name)] = slot;
  std::vector<std::string> unknown, missing, mismatched;
  for (const auto& [key, value] : parameters) {
    auto it = slots.find(key);
    if (it == slots.end()) {
      unknown.push_back(key);
      continue;
    }
    // A null value skips the shape check and the assignment below, yet its key still counts as
    // given under Verify::All.
    if (verify != Verify::None && !value.isNull() && value.shape() != it->second->shape()) {
      mismatched.push_back(shapeMismatch(key, it->second->shape(), value.shape(), origins));
    }
  }
  if (verify == Verify::All)
    for (const auto& [key, slot] : slots)
      if (!parameters.count(key)) missing.push_back(key);
  if (verify != Verify::None && (!unknown.empty() || !missing.empty() || !mismatched.empty())) {
    std::string msg = "parameter update rejected";
    if (!unknown.empty()) msg += "; unknown keys: " + listOf(unknown);
    if (!missing.empty()) msg += "; missing keys: " + listOf(missing);
    if (!mismatched.empty()) msg += "; shape mismatches: " + listOf(mismatched);
    throw TensorError::update(msg, unknown, missing, mismatched);
  }
  for (const auto& [key, value] : parameters) {
    auto it = slots.find(key);
    if (it != slots.end() && !value.isNull()) *it->second = value;
  }
}

// Walks one segment at a time: for "blocks.3.attn", "blocks" matches no member child, the next
// segment is all digits, so entry 3 of the list is taken and "attn" is looked up in it. Any failed
// step makes the current module null and ends the walk. Leaf flags are not consulted, so children
// hidden from traversals can still be reached.
std::shared_ptr<Module> Module::child(const std::string& path) const {
  std::shared_ptr<Module> cur = handleOf(const_cast<Module*>(this));
  if (path.empty()) return cur;
  std::vector<std::string> segs;
  size_t at = 0;
  while (true) {
    const size_t dot = path.find('.', at);
    segs.push_back(path.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // A segment names a member child, or a list followed by an index segment.
  for (size_t i = 0; i < segs.size() && cur; ++i) {
    std::shared_ptr<Module> next;
    for (auto& [name, slot] : cur->childSlots_)
      if (name == segs[i]) next = slot.get();
    if (!next && i + 1 < segs.size() && !segs[i + 1].empty() &&
        segs[i + 1].find_first_not_of("0123456789") == std::string::npos) {
      for (auto& [name, slot] : cur->listSlots_)
        if (name == segs[i]) {
          const size_t k = std::stoul(segs[i + 1]);
          if (k < slot.size()) next = slot.get(k);
        }
      // Consumes the index segment along with the list name. If no list matched, next is still
      // null and the loop stops anyway.
      ++i;
    }
    cur = next;
  }
  return cur;
}

// For "enc.blocks.3" the last segment is the index 3, the list name is "blocks" and the holder is
// "enc"; for "blocks.3" the holder path is empty, meaning this module. When no list matches, the
// last segment is tried as a member child's name.
bool Module::setChild(const std::string& path, std::shared_ptr<Module> module) {
  const size_t dot = path.rfind('.');
  std::string parentPath = dot == std::string::npos ? "" : path.substr(0, dot);
  std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
  // A list entry: "name.3" — the parent is the module holding the list.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos && !parentPath.empty()) {
    const size_t dot2 = parentPath.rfind('.');
    const std::string listName = dot2 == std::string::npos ? parentPath : parentPath.substr(dot2 + 1);
    const std::string holderPath = dot2 == std::string::npos ? "" : parentPath.substr(0, dot2);
    auto holder = child(holderPath);
    if (holder)
      for (auto& [name, slot] : holder->listSlots_)
        if (name == listName) {
          const size_t i = std::stoul(last);
          if (i >= slot.size()) return false;
          // The slot's setter refuses a module of the wrong type and returns false, leaving the
          // old one in place; a null module is accepted and empties the entry.
          return slot.set(i, std::move(module));
        }
  }
  auto parent = child(parentPath);
  if (!parent) return false;
  for (auto& [name, slot] : parent->childSlots_)
    if (name == last) return slot.set(std::move(module));
  return false;
}

// Keys are bare parameter names matched in each module visited, and an empty list means all of
// them. Names are recorded even while the parameter is null, and the second search keeps a
// repeated freeze from adding duplicates. Recursion follows namedModules, so children of leaf
// modules are not reached.
void Module::freeze(bool recurse, const std::vector<std::string>& keys) {
  auto apply = [&](Module& m) {
    for (auto& [name, slot] : m.params_) {
      if (!keys.empty() && std::find(keys.begin(), keys.end(), name) == keys.end()) continue;
      if (std::find(m.frozen_.begin(), m.frozen_.end(), name) == m.frozen_.end()) m.frozen_.push_back(name);
    }
  };
  apply(*this);
  if (recurse)
    for (auto& [path, m] : namedModules(false)) apply(*m);
}

void Module::unfreeze(bool recurse, const std::vector<std::string>& keys) {
  auto apply = [&](Module& m) {
    if (keys.empty()) {
      m.frozen_.clear();
      return;
    }
    m.frozen_.erase(
        std::remove_if(m.frozen_.begin(), m.frozen_.end(),
                       [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); }),
        m.frozen_.end());
  };
  apply(*this);
  if (recurse)
    for (auto& [path, m] : namedModules(false)) apply(*m);
}

// Splits at the last dot: "blocks.0.weight" asks the module at "blocks.0" about "weight". An
// absent owner gives false, as does a name that was never frozen.
bool Module::isFrozen(const std::string& key) const {
  const size_t dot = key.rfind('.');
  const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
  auto owner = dot == std::string::npos ? handleOf(const_cast<Module*>(this)) : child(key.substr(0, dot));
  if (!owner) return false;
  return std::find(owner->frozen_.begin(), owner->frozen_.end(), name) != owner->frozen_.end();
}

void Module::train(bool on) {
  training_ = on;
  for (auto& [path, m] : namedModules(false)) m->training_ = on;
}

}  // namespace tensor::nn
