#pragma once
// Module trees whose member names are the checkpoint's key segments.
//
// A module registers its parameters and children by name in its constructor; both are ordinary
// members of the subclass, so forward code reads them directly:
//
//   struct Block : tensor::nn::Module {
//     std::shared_ptr<Linear> qkv;
//     Array scale;
//     std::vector<std::shared_ptr<Linear>> heads;
//     Block(int d) {
//       registerChild("qkv", qkv = std::make_shared<Linear>(d, 3 * d));
//       registerParameter("scale", scale = ones({d}));
//       registerChildList("heads", heads);   // keys heads.0, heads.1, ...
//     }
//   };
//
// Modules are neither copyable nor movable (the registry points at their members); hold them by
// shared_ptr. A null child or a null parameter is skipped by every traversal (optional layers).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/NN/WeightOrigin.h"

namespace tensor::nn {

// Flat "a.b.0.weight" -> array.
using Parameters = std::map<std::string, Array>;

enum class Verify {
  None,          // assign what matches, ignore the rest
  NoUnusedKeys,  // every given key must name a parameter (with the right shape)
  All,           // and every parameter must be given
};

class Module : public std::enable_shared_from_this<Module> {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Name used in messages ("Linear", "QuantizedLinear"...).
  virtual std::string typeName() const { return "Module"; }

  // Every parameter of the tree, by dotted path.
  Parameters parameters() const;
  // Parameters not frozen.
  Parameters trainableParameters() const;
  // This module's own parameters (not its children's).
  Parameters localParameters() const;

  // Assigns arrays by dotted path (see Verify); throws TensorError::update listing every offending key.
  // Assigned arrays keep their own dtype. Shape mismatches of weights in `origins` are told under
  // their file's name and in its axis order.
  void update(const Parameters& parameters, Verify verify = Verify::None, const WeightOrigins& origins = {});

  // Children by dotted path ("blocks.3.attn"), depth first in registration order; includes this
  // module under "" when includeSelf.
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> namedModules(bool includeSelf = false);
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> children();  // direct children
  std::shared_ptr<Module> child(const std::string& path) const;             // null when absent
  // Replaces the child at a dotted path (a member or a list entry); the new module must be of a
  // type the slot accepts (a QuantizedLinear in a Linear slot). Returns false when absent.
  bool setChild(const std::string& path, std::shared_ptr<Module> module);

  void freeze(bool recurse = true, const std::vector<std::string>& keys = {});
  void unfreeze(bool recurse = true, const std::vector<std::string>& keys = {});
  bool isFrozen(const std::string& key) const;

  // Leaf modules keep their children out of traversals (their parameters stay their own).
  bool isLeaf() const { return leaf_; }
  void setLeaf(bool leaf) { leaf_ = leaf; }

  bool training() const { return training_; }
  void train(bool on = true);

 protected:
  void registerParameter(const std::string& name, Array& slot);
  template <typename T>
  void registerChild(const std::string& name, std::shared_ptr<T>& slot) {
    addChildSlot(name, ChildSlot{[&slot]() -> std::shared_ptr<Module> { return slot; },
                                 [&slot](std::shared_ptr<Module> m) {
                                   auto typed = std::dynamic_pointer_cast<T>(m);
                                   if (m && !typed) return false;
                                   slot = typed;
                                   return true;
                                 }});
  }
  template <typename T>
  void registerChildList(const std::string& name, std::vector<std::shared_ptr<T>>& slots) {
    addListSlot(name, ListSlot{[&slots]() { return slots.size(); },
                               [&slots](size_t i) -> std::shared_ptr<Module> { return slots[i]; },
                               [&slots](size_t i, std::shared_ptr<Module> m) {
                                 auto typed = std::dynamic_pointer_cast<T>(m);
                                 if (m && !typed) return false;
                                 slots[i] = typed;
                                 return true;
                               }});
  }

 private:
  struct ChildSlot {
    std::function<std::shared_ptr<Module>()> get;
    std::function<bool(std::shared_ptr<Module>)> set;
  };
  struct ListSlot {
    std::function<size_t()> size;
    std::function<std::shared_ptr<Module>(size_t)> get;
    std::function<bool(size_t, std::shared_ptr<Module>)> set;
  };
  void addChildSlot(const std::string& name, ChildSlot slot);
  void addListSlot(const std::string& name, ListSlot slot);

  std::vector<std::pair<std::string, Array*>> params_;
  std::vector<std::pair<std::string, ChildSlot>> childSlots_;
  std::vector<std::pair<std::string, ListSlot>> listSlots_;
  std::vector<std::string> frozen_;
  bool leaf_ = false;
  bool training_ = false;
};

}  // namespace tensor::nn
