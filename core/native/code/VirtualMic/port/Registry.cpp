/*
 * Keeps a tree of named nodes in process memory behind one mutex and serves it both through
 * kernel-style handles and as whole trees copied in or out by path. Every path goes through Split
 * and Walk, which step down the nodes by lower-cased name. The entry points take the lock and then
 * call the helpers in the unnamed namespace; those must not lock themselves, because std::mutex is
 * not recursive. RegistryTree objects are plain copies, so their own methods need no lock.
 */
#include "Registry.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace qm::vmic::port {

struct RegistryNode {
  std::u16string name;  // as first created
  std::map<std::u16string, std::shared_ptr<RegistryNode>> subkeys;  // by lower-cased name
  // The order is that of first setting, and ZwEnumerateValueKey uses the position as its index.
  std::vector<RegistryValue> values;
};

// A handle shares ownership of its node, so a node erased from its parent lives on until the last
// handle to it is closed.
struct RegistryKey {
  std::shared_ptr<RegistryNode> node;
};

namespace {

std::mutex gRegistryLock;
std::shared_ptr<RegistryNode>& Root() {
  static auto root = std::make_shared<RegistryNode>();
  return root;
}

// Folds A to Z only; names that differ in the case of other letters stay distinct keys.
std::u16string Lower(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// Drops empty parts, so "\A\\B\" yields A and B, and a path without names yields nothing, which
// makes Walk return its starting node. The parts are views into `path`, which must outlive them.
std::vector<std::u16string_view> Split(std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = path.find(u'\\', at);
    const std::u16string_view part = path.substr(at, end == std::u16string_view::npos ? std::u16string_view::npos : end - at);
    if (!part.empty()) parts.push_back(part);
    if (end == std::u16string_view::npos) break;
    at = end + 1;
  }
  return parts;
}

// The node at `path` below `from`; created with its parents when `create`.
std::shared_ptr<RegistryNode> Walk(std::shared_ptr<RegistryNode> from, std::u16string_view path, bool create,
                                   bool* created = nullptr) {
  if (created) *created = false;
  for (std::u16string_view part : Split(path)) {
    const std::u16string lower = Lower(part);
    auto it = from->subkeys.find(lower);
    if (it == from->subkeys.end()) {
      // A lookup stops at the first missing part and leaves the tree unchanged.
      if (!create) return nullptr;
      auto node = std::make_shared<RegistryNode>();
      node->name = std::u16string(part);
      it = from->subkeys.emplace(lower, std::move(node)).first;
      // After the loop the flag tells whether the last part is new: creating "A\B" below an
      // existing A reports true, and repeating the call reports false.
      if (created) *created = true;
    } else if (created) {
      *created = false;
    }
    from = it->second;
  }
  return from;
}

std::shared_ptr<RegistryNode> Base(const OBJECT_ATTRIBUTES* attributes) {
  return attributes->RootDirectory ? attributes->RootDirectory->node : Root();
}

NTSTATUS Open(HANDLE* key, const OBJECT_ATTRIBUTES* attributes, bool create, std::uint32_t* disposition) {
  if (!key || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  bool created = false;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto node = Walk(Base(attributes), attributes->ObjectName, create, &created);
  if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The handle takes over the reference. Keys that Walk has just created stay in the tree even
  // when this allocation fails.
  auto* handle = new (std::nothrow) RegistryKey{std::move(node)};
  if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *key = handle;
  return STATUS_SUCCESS;
}

// The result points into node.values and is invalid once a value is appended there.
RegistryValue* FindValue(RegistryNode& node, std::u16string_view name) {
  const std::u16string wanted = Lower(name);
  for (RegistryValue& v : node.values) {
    if (Lower(v.name) == wanted) return &v;
  }
  return nullptr;
}

void SetValue(RegistryNode& node, const RegistryValue& value) {
  if (RegistryValue* v = FindValue(node, value.name)) {
    // An overwrite keeps the value's position and the spelling of its first name; only type and
    // data change.
    v->type = value.type;
    v->data = value.data;
  } else {
    node.values.push_back(value);
  }
}

// Fills a record of `fixed` bytes followed by `tail` bytes, as far as it fits.
NTSTATUS FillRecord(const void* head, std::size_t fixed, const std::vector<std::uint8_t>& tail, void* info,
                    std::uint32_t length, std::uint32_t* resultLength) {
  const std::size_t whole = fixed + tail.size();
  // Set before the size checks, so a caller can ask with a short buffer and retry with the right
  // size. With fixed 16 and a 4-byte name this is 20: length 0 is too small, 18 gets the head
  // alone with the overflow status, and 20 gets everything.
  if (resultLength) *resultLength = static_cast<std::uint32_t>(whole);
  if (length < fixed || !info) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(info, head, fixed);
  if (length < whole) return STATUS_BUFFER_OVERFLOW;
  if (!tail.empty()) std::memcpy(static_cast<std::uint8_t*>(info) + fixed, tail.data(), tail.size());
  return STATUS_SUCCESS;
}

void AppendName(std::vector<std::uint8_t>& out, std::u16string_view name) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  out.insert(out.end(), p, p + name.size() * sizeof(char16_t));
}

void Merge(const std::shared_ptr<RegistryNode>& node, const RegistryTree& tree) {
  for (const RegistryValue& v : tree.values) SetValue(*node, v);
  // Values and subkeys that `tree` does not mention stay as they are. Walk splits the name, so one
  // containing backslashes becomes nested keys.
  for (const RegistryTree& sub : tree.subkeys) Merge(Walk(node, sub.name, true), sub);
}

void Read(const RegistryNode& node, RegistryTree* tree) {
  tree->name = node.name;
  tree->values = node.values;
  tree->subkeys.clear();
  for (const auto& [lower, sub] : node.subkeys) {
    // The child is added first and filled in place, which avoids copying whole subtrees on the way
    // up.
    tree->subkeys.emplace_back();
    Read(*sub, &tree->subkeys.back());
  }
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* key, std::uint32_t /*desiredAccess*/, const OBJECT_ATTRIBUTES* attributes) {
  return Open(key, attributes, false, nullptr);
}

NTSTATUS ZwCreateKey(HANDLE* key, std::uint32_t /*desiredAccess*/, const OBJECT_ATTRIBUTES* attributes,
                     std::uint32_t /*titleIndex*/, const char16_t* /*keyClass*/, std::uint32_t /*createOptions*/,
                     std::uint32_t* disposition) {
  return Open(key, attributes, true, disposition);
}

NTSTATUS ZwEnumerateKey(HANDLE key, std::uint32_t index, KEY_INFORMATION_CLASS infoClass, void* info,
                        std::uint32_t length, std::uint32_t* resultLength) {
  if (!key || infoClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  // The lock covers one call only, so adding or deleting a subkey between calls can shift the
  // indexes.
  if (index >= key->node->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
  auto it = key->node->subkeys.begin();
  std::advance(it, index);
  const std::u16string& name = it->second->name;
  KEY_BASIC_INFORMATION head{};
  head.NameLength = static_cast<std::uint32_t>(name.size() * sizeof(char16_t));
  std::vector<std::uint8_t> tail;
  AppendName(tail, name);
  // The name starts at the offset of Name, not at sizeof the record, which also counts Name[1] and
  // padding.
  return FillRecord(&head, offsetof(KEY_BASIC_INFORMATION, Name), tail, info, length, resultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE key, std::uint32_t index, KEY_VALUE_INFORMATION_CLASS infoClass, void* info,
                             std::uint32_t length, std::uint32_t* resultLength) {
  if (!key || infoClass != KeyValueFullInformation) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  if (index >= key->node->values.size()) return STATUS_NO_MORE_ENTRIES;
  const RegistryValue& v = key->node->values[index];
  constexpr std::size_t fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
  KEY_VALUE_FULL_INFORMATION head{};
  head.Type = v.type;
  head.NameLength = static_cast<std::uint32_t>(v.name.size() * sizeof(char16_t));
  // Rounds the data's start up to a multiple of 8. The fixed part is 20 bytes, so a 6-byte name
  // gives (20 + 6 + 7) & ~7 = 32.
  head.DataOffset = static_cast<std::uint32_t>((fixed + head.NameLength + 7) & ~std::size_t{7});
  head.DataLength = static_cast<std::uint32_t>(v.data.size());
  std::vector<std::uint8_t> tail;
  AppendName(tail, v.name);
  // Pads the name with zeros up to DataOffset; in the same example the tail grows from 6 to 12
  // bytes before the data is appended.
  tail.resize(head.DataOffset - fixed);
  tail.insert(tail.end(), v.data.begin(), v.data.end());
  return FillRecord(&head, fixed, tail, info, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE key, const char16_t* valueName, std::uint32_t /*titleIndex*/, std::uint32_t type,
                       const void* data, std::uint32_t dataSize) {
  // Null data is accepted only with size 0, which stores a value without data.
  if (!key || (dataSize && !data)) return STATUS_INVALID_PARAMETER;
  RegistryValue v;
  v.name = valueName ? valueName : u"";
  v.type = type;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (dataSize) v.data.assign(p, p + dataSize);
  std::lock_guard<std::mutex> lock(gRegistryLock);
  SetValue(*key->node, v);
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE key) {
  if (!key) return STATUS_INVALID_PARAMETER;
  // Deleting the handle may drop the last reference to a detached node and free its subtree. The
  // handle is invalid afterwards and must be closed only once.
  std::lock_guard<std::mutex> lock(gRegistryLock);
  delete key;
  return STATUS_SUCCESS;
}

std::u16string RegistryTree::Text(std::u16string_view valueName) const {
  for (const RegistryValue& v : values) {
    if (Lower(v.name) != Lower(valueName) || v.type != REG_SZ) continue;
    // An odd last byte is ignored. A missing value, one of another type and an empty text all give
    // an empty result.
    std::u16string text(v.data.size() / 2, u'\0');
    std::memcpy(text.data(), v.data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }
  return std::u16string();
}

const RegistryTree* RegistryTree::Subkey(std::u16string_view path) const {
  const RegistryTree* at = this;
  for (std::u16string_view part : Split(path)) {
    const RegistryTree* next = nullptr;
    for (const RegistryTree& s : at->subkeys) {
      // There is no early exit, so among subkeys with equal names the last one wins. The returned
      // pointer refers into this tree and lives only as long as it does.
      if (Lower(s.name) == Lower(part)) next = &s;
    }
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

RegistryValue TextValue(std::u16string name, std::u16string_view text) {
  RegistryValue v;
  v.name = std::move(name);
  v.type = REG_SZ;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  v.data.assign(p, p + text.size() * sizeof(char16_t));
  // Two zero bytes form one UTF-16 terminator, so "Hi" is stored as 6 bytes; Text strips it again.
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

bool RegistryWriteTree(std::u16string_view path, const RegistryTree& tree) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto node = Walk(Root(), path, true);
  if (!node) return false;
  // The merge runs under the same lock as the walk, so no other call sees a half-written tree.
  Merge(node, tree);
  return true;
}

bool RegistryReadTree(std::u16string_view path, RegistryTree* tree) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto node = Walk(Root(), path, false);
  if (!node) return false;
  // A null `tree` turns the call into a plain existence test.
  if (tree) Read(*node, tree);
  return true;
}

void RegistryDeleteKey(std::u16string_view path) {
  const auto parts = Split(path);
  // A path without names would mean the root, which cannot be deleted.
  if (parts.empty()) return;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  std::u16string parent;
  // Rebuilds the path of the parent: "A\B\C" gives "A\B\", whose trailing separator Split ignores.
  // A single name leaves it empty, so Walk returns the root.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    parent.append(parts[i]);
    parent.push_back(u'\\');
  }
  // A missing parent or key is silently ignored.
  if (auto node = Walk(Root(), parent, false)) node->subkeys.erase(Lower(parts.back()));
}

}  // namespace qm::vmic::port
