// The in-memory file system. Nodes are shared: a directory's current and durable entries may
// name the same node, and streams and locks keep their node alive after it is unlinked, as open
// descriptors do on POSIX.
#include "platform/mem_platform.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/host_paths.h"
#include "util/errors.h"
#include "util/wildcard.h"

namespace vandrel {

// State that a crash can lose is held twice. Ordinary operations change the current half, Flush
// and SyncDir copy it to the durable half, and CrashImage builds a file system from the durable
// half. Mode, group and mtime are held once, so a crash image shows their current values.
struct MemPlatform::Node {
  uint64_t id = 0;
  bool is_dir = false;
  FileKind kind = FileKind::kRegular;  // of a file: kRegular, kLink or kOther
  uint32_t mode = 0644;
  uint32_t group = 0;
  int64_t mtime = 0;
  std::string content;                                   // files
  std::string durable;                                   // files: content as of the last flush
  std::map<std::string, std::shared_ptr<Node>> entries;  // directories
  std::map<std::string, std::shared_ptr<Node>> durable_entries;  // as of the last sync
  // The mark belongs to the name, not to the node, because a symbolic link's entry points at the
  // target's own node.
  std::set<std::string> links;          // directories: the entries that are symbolic links
  std::set<std::string> durable_links;  // as of the last sync
  int readers = 0;                      // shared flock holders
  bool writer = false;
  bool dir_locked = false;
};

namespace {

using Node = MemPlatform::Node;

struct SplitPath {
  std::vector<std::string> parts;
  bool trailing_slash = false;  // the path must name a directory
};

// Works on the text alone: empty parts and "." are dropped and ".." takes back the part before it,
// or nothing at the root. "/a//b/../c/" gives the parts a and c with trailing_slash set, and b is
// not looked up.
SplitPath Split(const std::string& path) {
  SplitPath out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!out.parts.empty()) out.parts.pop_back();
    } else if (!part.empty() && part != ".") {
      out.parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  out.trailing_slash = !path.empty() && path.back() == '/';
  return out;
}

// Deterministic on every host, unlike the standard distributions.
uint64_t SplitMix64(uint64_t* state) {
  // The state moves by a plain addition and the result is only mixed from it, so any starting
  // state will do, and a copied state repeats the same numbers.
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Reads and writes go straight to the shared node, so a stream goes on working after its name is
// renamed or deleted. The clock is shared with the platform too, so a write is stamped with the
// time the clock shows then, not the time of opening.
class MemFileStream : public Stream {
 public:
  MemFileStream(std::shared_ptr<Node> node, std::shared_ptr<const DateTime> now, bool writable,
                std::string path)
      : node_(std::move(node)), now_(std::move(now)), writable_(writable), path_(std::move(path)) {}
  // Gives back what OpenFile took on the node: the writer flag or one reader. The stream does not
  // take it itself, so the two must stay in step.
  ~MemFileStream() override {
    if (writable_)
      node_->writer = false;
    else
      --node_->readers;
  }

  int64_t Read(void* buffer, int64_t count) override {
    set_last_error(0);
    int64_t size = Size();
    // Seek may leave the position beyond the end, which would make the difference below negative.
    if (count <= 0 || pos_ >= size) return 0;
    // With 10 bytes and the position at 8, a request for 5 gets 2.
    int64_t n = std::min(count, size - pos_);
    std::memcpy(buffer, node_->content.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }

  int64_t Write(const void* buffer, int64_t count) override {
    set_last_error(0);
    if (count <= 0) return 0;
    if (!writable_) {
      set_last_error(EBADF);  // a read-only descriptor
      return 0;
    }
    // A write beyond the end fills the gap with zero bytes: 3 bytes written at position 5 of a
    // 2-byte file make it 8 long, with bytes 2 to 4 zero. The file never shrinks here.
    if (pos_ + count > Size()) node_->content.resize(static_cast<size_t>(pos_ + count));
    std::memcpy(node_->content.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ += count;
    node_->mtime = UnixTimeOf(*now_);
    return count;
  }

  int64_t Seek(int64_t offset, int origin) override {
    // From the end of a 10-byte file, offset -4 gives 6. An origin that is neither the beginning
    // nor the end counts from the current position.
    int64_t target = origin == kFromBeginning ? offset
                     : origin == kFromEnd     ? Size() + offset
                                              : pos_ + offset;
    if (target < 0) throw FileError("Cannot seek in file", path_, EINVAL);  // the position stays
    pos_ = target;
    return pos_;
  }

  int64_t Size() override { return static_cast<int64_t>(node_->content.size()); }

  IoStatus Flush() override {
    // Makes the bytes durable but not the name. A new file is in a crash image only once its
    // directory has been synced as well.
    node_->durable = node_->content;
    return {};
  }

  std::string FilePath() const override { return path_; }

 private:
  std::shared_ptr<Node> node_;
  std::shared_ptr<const DateTime> now_;
  bool writable_;
  std::string path_;
  int64_t pos_ = 0;
};

class MemDirLock : public Lock {
 public:
  // Sets the flag without looking at it, so the caller must have found it clear, as LockDir does.
  // Otherwise the first of two locks to go would release the directory for both.
  explicit MemDirLock(std::shared_ptr<Node> node) : node_(std::move(node)) {
    node_->dir_locked = true;
  }
  ~MemDirLock() override { node_->dir_locked = false; }

 private:
  std::shared_ptr<Node> node_;
};

// Every node reachable from `root` through current or durable entries, held, so that clearing
// the entries of one of them cannot free another still in the list.
std::vector<std::shared_ptr<Node>> AllNodes(const std::shared_ptr<Node>& root) {
  std::vector<std::shared_ptr<Node>> out;
  std::unordered_set<Node*> seen;
  std::function<void(const std::shared_ptr<Node>&)> visit = [&](const std::shared_ptr<Node>& n) {
    // A node is marked before its children are visited, which ends the walk when durable entries
    // lead back to a directory above.
    if (!seen.insert(n.get()).second) return;
    out.push_back(n);
    for (auto& [name, child] : n->entries) visit(child);
    for (auto& [name, child] : n->durable_entries) visit(child);
  };
  // A platform that has been moved from has no root.
  if (root) visit(root);
  return out;
}

// Calls `visit` for `dir` and each directory below it, by current entries only.
void ForEachCurrent(const std::shared_ptr<Node>& dir,
                    const std::function<void(const Node&)>& visit) {
  // No visited nodes are remembered, so this needs current directories to form no cycle. Link
  // refuses directories, and RenameFile refuses to move one below itself.
  visit(*dir);
  for (const auto& [name, child] : dir->entries)
    if (child->is_dir) ForEachCurrent(child, visit);
}

// True when `target` is `dir` or lies below it.
bool IsWithin(const Node* dir, const Node* target) {
  // Nodes have no pointer to their parent, so the search goes down from `dir` rather than up from
  // `target`.
  if (dir == target) return true;
  for (const auto& [name, child] : dir->entries)
    if (child->is_dir && IsWithin(child.get(), target)) return true;
  return false;
}

}  // namespace

MemPlatform::MemPlatform() : now_(std::make_shared<DateTime>(0)) {
  // The clock has to exist before this, because NewNode stamps a node only when there is one.
  root_ = NewNode(true);
  DateTimeParts start{2003, 1, 5, 12, 0, 0, 0};
  TryEncodeDateTime(start, now_.get());
}

// Shared pointers in a cycle would keep each other alive for good. A node that an open stream or
// lock still holds outlives the platform, but without entries.
MemPlatform::~MemPlatform() {
  // Durable entries can form cycles after directory renames; break them all.
  for (const auto& n : AllNodes(root_)) {
    n->entries.clear();
    n->durable_entries.clear();
  }
}

MemPlatform::MemPlatform(MemPlatform&&) noexcept = default;

// Assigning root_ alone would drop the old root while cycles kept its nodes in memory. The members
// are listed by hand, so a new one has to be added here and in CopyOf.
MemPlatform& MemPlatform::operator=(MemPlatform&& other) noexcept {
  if (this != &other) {
    MemPlatform old(std::move(*this));  // its destructor breaks the old tree's cycles
    root_ = std::move(other.root_);
    next_id_ = other.next_id_;
    now_ = std::move(other.now_);
    boot_ms_ = other.boot_ms_;
    boot_ms_available_ = other.boot_ms_available_;
    rng_state_ = other.rng_state_;
    programs_ = other.programs_;
    umask_ = other.umask_;
    steady_ms_ = other.steady_ms_;
    free_space_ = other.free_space_;
  }
  return *this;
}

// The node belongs to no directory until the caller enters it in one. Ids count up and are not
// reused, so a file recreated under its old name gets another identity.
std::shared_ptr<Node> MemPlatform::NewNode(bool is_dir) {
  auto node = std::make_shared<Node>();
  node->id = next_id_++;
  node->is_dir = is_dir;
  // With a umask of 022 a directory gets 0755 and a file 0644.
  node->mode = (is_dir ? 0777 : 0666) & ~umask_;
  if (now_) node->mtime = UnixTimeOf(*now_);
  return node;
}

// Follows current entries from the root; there is no working directory, so "a" and "/a" are the
// same path. `err` starts as ENOENT and is not cleared on success, so callers may look at it only
// when the result is null.
std::shared_ptr<Node> MemPlatform::Resolve(const std::string& path, int* err) const {
  int dummy;
  if (!err) err = &dummy;
  *err = ENOENT;
  if (path.empty() || !root_) return nullptr;
  SplitPath split = Split(path);
  std::shared_ptr<Node> node = root_;
  for (const auto& part : split.parts) {
    // A file in the middle of a path is ENOTDIR, not ENOENT; OpenFile relies on the difference
    // when it decides whether to create.
    if (!node->is_dir) {
      *err = ENOTDIR;
      return nullptr;
    }
    auto it = node->entries.find(part);
    if (it == node->entries.end()) return nullptr;
    node = it->second;
  }
  // "f/" does not name the file f.
  if (split.trailing_slash && !node->is_dir) {
    *err = ENOTDIR;
    return nullptr;
  }
  return node;
}

// Finds the directory that holds, or would hold, the last part of the path. The leaf itself is not
// looked up and a trailing slash is not reported, so callers check both where they matter. A
// non-null result is a directory.
std::shared_ptr<Node> MemPlatform::ResolveParent(const std::string& path, std::string* leaf,
                                                 int* err) const {
  int dummy;
  if (!err) err = &dummy;
  *err = ENOENT;
  if (path.empty() || !root_) return nullptr;
  SplitPath split = Split(path);
  if (split.parts.empty()) {
    *err = EBUSY;  // the root itself
    return nullptr;
  }
  *leaf = split.parts.back();
  std::shared_ptr<Node> node = root_;
  // Stops before the last part: for "/a/b/c" it walks a and b and leaves c as the leaf. For "/c"
  // it does not run and the parent is the root.
  for (size_t i = 0; i + 1 < split.parts.size(); ++i) {
    auto it = node->entries.find(split.parts[i]);
    if (it == node->entries.end()) return nullptr;
    node = it->second;
    if (!node->is_dir) {
      *err = ENOTDIR;
      return nullptr;
    }
  }
  return node;
}

// Creates missing directories along the whole path and makes them durable at once, unlike
// CreateDir. If a file is in the way, the directories made before it stay.
void MemPlatform::MakeDir(const std::string& path) {
  std::shared_ptr<Node> node = root_;
  for (const auto& part : Split(path).parts) {
    auto it = node->entries.find(part);
    if (it == node->entries.end()) {
      auto dir = NewNode(true);
      node->entries[part] = dir;
      node->durable_entries[part] = dir;
      node = dir;
    } else if (it->second->is_dir) {
      // A directory that CreateDir made and nobody synced becomes durable here too.
      node->durable_entries[part] = it->second;
      node = it->second;
    } else {
      throw FileError("Cannot create directory", path, ENOTDIR);
    }
  }
}

// Puts a file in place, parents included, as if it had been flushed and synced long ago. It does
// not look at the locks that OpenFile respects.
void MemPlatform::WriteFile(const std::string& path, const std::string& bytes) {
  SplitPath split = Split(path);
  if (split.parts.empty()) throw FileError("Cannot create file", path, EISDIR);
  std::string leaf = split.parts.back();
  split.parts.pop_back();
  std::string dir;
  // "/a/b/f" gives "/a/b". For a file in the root this stays empty, which MakeDir takes as nothing
  // to do but Resolve would call absent, hence the "/" below.
  for (const auto& part : split.parts) dir += "/" + part;
  MakeDir(dir);
  std::shared_ptr<Node> parent = Resolve(dir.empty() ? "/" : dir);
  auto it = parent->entries.find(leaf);
  std::shared_ptr<Node> node;
  if (it == parent->entries.end()) {
    node = NewNode(false);
    parent->entries[leaf] = node;
  } else if (it->second->is_dir) {
    throw FileError("Cannot create file", path, EISDIR);
  } else {
    // The node is reused, so other names linked to it show the new bytes and its mode stays.
    node = it->second;
  }
  parent->durable_entries[leaf] = node;
  node->content = bytes;
  node->durable = bytes;
  node->mtime = UnixTimeOf(*now_);
}

// Adds a hard link: a second name for one node, durable at once. Refusing directories, as POSIX
// hosts commonly do, keeps each of them under one current name.
void MemPlatform::Link(const std::string& from, const std::string& to) {
  int err = 0;
  auto node = Resolve(from, &err);
  if (!node) throw FileError("Cannot link file", from, err);
  if (node->is_dir) throw FileError("Cannot link file", from, EPERM);
  std::string leaf;
  auto parent = ResolveParent(to, &leaf, &err);
  if (!parent) throw FileError("Cannot link file", to, err);
  if (parent->entries.count(leaf)) throw FileError("Cannot link file", to, EEXIST);
  parent->entries[leaf] = node;
  parent->durable_entries[leaf] = node;
}

// A symbolic link is a hard link whose name is marked in `links`. The target therefore has to
// exist already, and the link still leads to the same node after the target is renamed or deleted.
void MemPlatform::Symlink(const std::string& target, const std::string& link) {
  Link(target, link);
  std::string leaf;
  // Cannot fail, since Link has just resolved the same path.
  auto parent = ResolveParent(link, &leaf);
  parent->links.insert(leaf);
  parent->durable_links.insert(leaf);
}

std::string MemPlatform::ReadFile(const std::string& path) const {
  int err = 0;
  auto node = Resolve(path, &err);
  if (!node) throw FileError("Cannot open file", path, err);
  if (node->is_dir) throw FileError("Cannot open file", path, EISDIR);
  return node->content;
}

bool MemPlatform::Exists(const std::string& path) const { return Resolve(path) != nullptr; }

bool MemPlatform::IsDir(const std::string& path) const {
  auto node = Resolve(path);
  return node && node->is_dir;
}

std::vector<std::string> MemPlatform::List(const std::string& dir) const {
  std::vector<std::string> names;
  auto node = Resolve(dir.empty() ? "/" : dir);
  // An absent directory and a plain file both look like an empty directory to the caller.
  if (!node || !node->is_dir) return names;
  for (const auto& [name, child] : node->entries) names.push_back(name);
  return names;
}

// `prefix` ends in a slash, so the keys are full paths such as "/a/f". A file with two names
// appears under both.
void MemPlatform::CollectFiles(const Node& dir, const std::string& prefix,
                               std::map<std::string, std::string>* out) const {
  for (const auto& [name, child] : dir.entries) {
    if (child->is_dir)
      CollectFiles(*child, prefix + name + "/", out);
    else
      (*out)[prefix + name] = child->content;
  }
}

std::map<std::string, std::string> MemPlatform::AllFiles() const {
  std::map<std::string, std::string> out;
  if (root_) CollectFiles(*root_, "/", &out);
  return out;
}

bool MemPlatform::SetMtime(const std::string& path, int64_t seconds) {
  auto node = Resolve(path);
  if (!node) return false;
  node->mtime = seconds;
  return true;
}

void MemPlatform::MakeSpecial(const std::string& path, FileKind kind) {
  WriteFile(path, "");
  // The kind is set on the node, so hard links to it are special too.
  Resolve(path)->kind = kind;
}

uint32_t MemPlatform::ModeOf(const std::string& path) const {
  int err = 0;
  auto node = Resolve(path, &err);
  if (!node) throw FileError("Cannot examine", path, err);
  return node->mode;
}

uint32_t MemPlatform::GroupOf(const std::string& path) const {
  int err = 0;
  auto node = Resolve(path, &err);
  if (!node) throw FileError("Cannot examine", path, err);
  return node->group;
}

void MemPlatform::SetMode(const std::string& path, uint32_t mode) {
  int err = 0;
  auto node = Resolve(path, &err);
  if (!node) throw FileError("Cannot examine", path, err);
  // Only the permission, set-id and sticky bits are kept: 0100644 is stored as 0644.
  node->mode = mode & 07777;
}

void MemPlatform::SetGroup(const std::string& path, uint32_t group) {
  int err = 0;
  auto node = Resolve(path, &err);
  if (!node) throw FileError("Cannot examine", path, err);
  node->group = group;
}

// Copies the whole tree into new nodes. Locks are not carried over: streams and directory locks
// stay with the original, and the files of the copy can be opened freely.
MemPlatform MemPlatform::CopyOf(Copy what) const {
  MemPlatform copy;
  copy.next_id_ = next_id_;
  copy.umask_ = umask_;
  copy.steady_ms_ = steady_ms_;
  *copy.now_ = *now_;
  copy.boot_ms_ = boot_ms_;
  copy.boot_ms_available_ = boot_ms_available_;
  copy.rng_state_ = rng_state_;
  // The table itself is shared, not copied, so a SetProgram on either platform is seen by both.
  copy.programs_ = programs_;
  copy.free_space_ = free_space_;
  // Old node -> its copy; one node reachable by several names stays one node.
  std::unordered_map<const Node*, std::shared_ptr<Node>> copies;
  std::function<std::shared_ptr<Node>(const std::shared_ptr<Node>&)> copy_node =
      [&](const std::shared_ptr<Node>& old) {
        auto found = copies.find(old.get());
        if (found != copies.end()) return found->second;
        auto n = std::make_shared<Node>();
        // Entered before the children are copied, so that a cycle finds this node again instead of
        // recursing without end.
        copies[old.get()] = n;
        n->id = old->id;
        n->is_dir = old->is_dir;
        n->kind = old->kind;
        n->mode = old->mode;
        n->group = old->group;
        n->mtime = old->mtime;
        n->links = what == Copy::kCurrent ? old->links : old->durable_links;
        n->durable_links = old->durable_links;
        if (what == Copy::kCurrent) {
          n->content = old->content;
          n->durable = old->durable;
          for (const auto& [name, child] : old->entries) n->entries[name] = copy_node(child);
          for (const auto& [name, child] : old->durable_entries)
            n->durable_entries[name] = copy_node(child);
        } else {
          // What was not flushed is gone. A new file that was synced by name only comes out empty,
          // and an old one truncated by OpenFile has its former bytes back.
          n->content = n->durable = old->durable;
          for (const auto& [name, child] : old->durable_entries)
            n->entries[name] = n->durable_entries[name] = copy_node(child);
        }
        return n;
      };
  copy.root_ = copy_node(root_);
  return copy;
}

MemPlatform MemPlatform::Snapshot() const { return CopyOf(Copy::kCurrent); }

MemPlatform MemPlatform::CrashImage() const { return CopyOf(Copy::kDurable); }

std::vector<DirEntry> MemPlatform::FindFiles(const std::string& pattern, bool include_dirs) {
  std::vector<DirEntry> out;
  std::string dir = DirectoryPart(pattern);
  std::string mask = pattern.substr(dir.size());
  auto node = Resolve(dir.empty() ? "/" : dir);
  if (!node || !node->is_dir) return out;
  // std::map keeps names in byte order already.
  for (const auto& [name, child] : node->entries) {
    if (child->is_dir && !include_dirs) continue;
    if (!child->is_dir && child->kind == FileKind::kOther) continue;
    if (!WildcardMatch(mask, name)) continue;
    out.push_back({name, static_cast<int64_t>(child->content.size()), child->mtime, child->is_dir,
                   0, node->links.count(name) > 0});
  }
  return out;
}

Presence MemPlatform::LookUp(const std::string& name) {
  // The only failures this file system knows are ENOENT and ENOTDIR: absence.
  return Exists(name) ? Presence::kExists : Presence::kAbsent;
}

// Allows several readers or one writer on a node, whatever name it is opened by. A conflict throws
// EAGAIN at once instead of waiting, and comes before the truncation, so a refused kCreate leaves
// the content alone.
std::unique_ptr<Stream> MemPlatform::OpenFile(const std::string& path, OpenMode mode) {
  const char* what = mode == OpenMode::kCreate ? "Cannot create file" : "Cannot open file";
  int err = 0;
  auto node = Resolve(path, &err);
  if (node) {
    if (node->is_dir) throw FileError(what, path, EISDIR);
    bool conflict = mode == OpenMode::kRead ? node->writer : node->writer || node->readers > 0;
    if (conflict) throw FileError(what, path, EAGAIN);
    if (mode == OpenMode::kCreate) {
      // Only the current bytes go; the durable ones stay until the next Flush.
      node->content.clear();
      node->mtime = UnixTimeOf(*now_);
    }
  } else {
    if (err != ENOENT || mode != OpenMode::kCreate) throw FileError(what, path, err);
    std::string leaf;
    auto parent = ResolveParent(path, &leaf, &err);
    if (!parent) throw FileError(what, path, err);
    if (Split(path).trailing_slash) throw FileError(what, path, EISDIR);
    node = NewNode(false);
    // The name is current only; without a SyncDir of the parent a crash image does not have it.
    parent->entries[leaf] = node;
  }
  bool writable = mode != OpenMode::kRead;
  // Held until ~MemFileStream gives it back.
  if (writable)
    node->writer = true;
  else
    ++node->readers;
  return std::make_unique<MemFileStream>(node, now_, writable, path);
}

// All checks come before the first change, so a failure leaves both directories as they were. Only
// current entries move: if just the target directory is synced afterwards, a crash image has the
// file under both names, and if just the source is, under neither.
IoStatus MemPlatform::RenameFile(const std::string& from, const std::string& to, bool replace) {
  int err = 0;
  auto node = Resolve(from, &err);
  if (!node) return IoStatus::Failure(err);
  std::string from_leaf, to_leaf;
  auto from_parent = ResolveParent(from, &from_leaf, &err);
  if (!from_parent) return IoStatus::Failure(err);
  auto to_parent = ResolveParent(to, &to_leaf, &err);
  if (!to_parent) return IoStatus::Failure(err);
  if (Split(to).trailing_slash && !node->is_dir) return IoStatus::Failure(ENOTDIR);
  // Moving "/a" to "/a/b/c" would cut the directory off from the root and make a cycle.
  if (node->is_dir && IsWithin(node.get(), to_parent.get())) return IoStatus::Failure(EINVAL);
  auto target = to_parent->entries.find(to_leaf);
  if (target != to_parent->entries.end()) {
    if (!replace) return IoStatus::Failure(EEXIST);
    // True also for two hard links to one file: both names stay and success is reported.
    if (target->second == node) return {};  // rename(2) of a name onto itself does nothing
    const Node& old = *target->second;
    if (old.is_dir && !node->is_dir) return IoStatus::Failure(EISDIR);
    if (!old.is_dir && node->is_dir) return IoStatus::Failure(ENOTDIR);
    if (old.is_dir && !old.entries.empty()) return IoStatus::Failure(ENOTEMPTY);
  }
  from_parent->entries.erase(from_leaf);
  to_parent->entries[to_leaf] = node;
  // The mark of the replaced name must go first, or a regular file renamed over a symbolic link
  // would be listed as a link. The moved name then brings its own mark along.
  to_parent->links.erase(to_leaf);
  if (from_parent->links.erase(from_leaf)) to_parent->links.insert(to_leaf);
  return {};
}

// Removes the name from the current entries only. Open streams keep the node, and a crash image
// still has the file until the directory is synced.
IoStatus MemPlatform::DeleteFile(const std::string& path) {
  int err = 0;
  auto node = Resolve(path, &err);
  if (!node) return IoStatus::Failure(err);
  if (node->is_dir) return IoStatus::Failure(EISDIR);
  std::string leaf;
  auto parent = ResolveParent(path, &leaf, &err);
  if (!parent) return IoStatus::Failure(err);
  parent->entries.erase(leaf);
  parent->links.erase(leaf);
  return {};
}

// Covers the names in this one directory, deletions included, but neither file contents nor
// directories below. For a new "/a/b/f" to survive, "/", "/a" and "/a/b" need syncing and f needs
// a flush.
IoStatus MemPlatform::SyncDir(const std::string& dir) {
  int err = 0;
  auto node = Resolve(dir.empty() ? "/" : dir, &err);
  if (!node) return IoStatus::Failure(err);
  if (!node->is_dir) return IoStatus::Failure(ENOTDIR);
  node->durable_entries = node->entries;
  node->durable_links = node->links;
  return {};
}

// Excludes other calls of LockDir on the same directory and nothing else; files in it can still be
// opened, renamed and deleted.
std::unique_ptr<Lock> MemPlatform::LockDir(const std::string& dir) {
  int err = 0;
  auto node = Resolve(dir.empty() ? "/" : dir, &err);
  if (!node) throw FileError("Cannot lock directory", dir, err);
  if (!node->is_dir) throw FileError("Cannot lock directory", dir, ENOTDIR);
  // A single-threaded test would wait forever; fail instead.
  if (node->dir_locked) throw FileError("Cannot lock directory", dir, EAGAIN);
  return std::make_unique<MemDirLock>(node);
}

std::optional<FileId> MemPlatform::FileIdOf(const std::string& path) {
  auto node = Resolve(path);
  if (!node) return std::nullopt;
  // The first part is the same for all files, so the node's id alone decides. Hard links compare
  // equal, and a rename keeps the identity.
  return FileId{1, node->id};
}

FileKind MemPlatform::KindOf(const std::string& name) {
  auto node = Resolve(name);
  if (!node) return FileKind::kAbsent;
  return node->is_dir ? FileKind::kDirectory : node->kind;
}

IoStatus MemPlatform::CopyMode(const std::string& original, const std::string& copy) {
  int err = 0;
  auto from = Resolve(original, &err);
  if (!from) return IoStatus::Failure(err);
  // Both paths are resolved before anything is changed.
  auto to = Resolve(copy, &err);
  if (!to) return IoStatus::Failure(err);
  to->mode = from->mode;
  to->group = from->group;
  return {};
}

std::unique_ptr<Lock> MemPlatform::TryLockDir(const std::string& dir) {
  try {
    return LockDir(dir);
  } catch (const FileError& error) {
    // Only a lock already held becomes null; an absent directory or a plain file still throws.
    if (error.err() == EAGAIN) return nullptr;
    throw;
  }
}

uint64_t MemPlatform::FreeSpace(const std::string& dir) {
  int err = 0;
  if (!Resolve(dir.empty() ? "/" : dir, &err))
    throw FileError("Cannot examine free space", dir, err);
  // One set figure for the whole file system; writing files does not lower it.
  return free_space_;
}

std::optional<uint32_t> MemPlatform::MillisecondsSinceBoot() {
  if (!boot_ms_available_) return std::nullopt;
  return boot_ms_;
}

uint32_t MemPlatform::Random(uint32_t range) {
  uint64_t r = SplitMix64(&rng_state_) >> 32;
  // Scales 32 random bits to 0 up to range - 1: with range 6, r = 0x80000000 gives 3. The product
  // of two 32-bit values fits in 64 bits, and range 0 gives 0.
  return static_cast<uint32_t>((r * range) >> 32);
}

std::vector<DirItem> MemPlatform::ListDir(const std::string& dir) {
  std::vector<DirItem> out;
  auto node = Resolve(dir.empty() ? "/" : dir);
  if (!node || !node->is_dir) return out;
  // A symbolic link is an entry of its directory's `links`; it is no name of the file it names.
  std::unordered_map<const Node*, uint64_t> names;
  // Nodes do not count their names, so the whole tree is searched: a second name of a file may be
  // in any directory.
  ForEachCurrent(root_, [&](const Node& n) {
    for (const auto& [name, child] : n.entries)
      if (!n.links.count(name)) ++names[child.get()];
  });
  for (const auto& [name, child] : node->entries) {
    // Tested first, because a marked name points at its target's node and would otherwise be
    // listed as a regular file.
    if (node->links.count(name) || child->kind == FileKind::kLink)
      out.push_back({name, EntryKind::kLink, 0, 1});
    else if (child->is_dir)
      out.push_back({name, EntryKind::kDir, 0, 1});
    else if (child->kind == FileKind::kOther)
      out.push_back({name, EntryKind::kOther, 0, 1});
    else
      out.push_back({name, EntryKind::kFile, static_cast<int64_t>(child->content.size()),
                     names[child.get()]});
  }
  return out;
}

// Makes one level only, and the parent must exist. The new name is not durable until the parent is
// synced.
IoStatus MemPlatform::CreateDir(const std::string& dir) {
  int err = 0;
  std::string leaf;
  auto parent = ResolveParent(dir, &leaf, &err);
  if (!parent) return IoStatus::Failure(err);
  if (!parent->is_dir) return IoStatus::Failure(ENOTDIR);
  if (parent->entries.count(leaf)) return IoStatus::Failure(EEXIST);
  parent->entries[leaf] = NewNode(true);
  return {};
}

IoStatus MemPlatform::RemoveTree(const std::string& dir) {
  int err = 0;
  auto node = Resolve(dir, &err);
  if (!node) return IoStatus::Failure(err);
  if (!node->is_dir) return IoStatus::Failure(ENOTDIR);
  std::string leaf;
  auto parent = ResolveParent(dir, &leaf, &err);
  if (!parent) return IoStatus::Failure(err);
  // Dropping the one entry takes the whole subtree out of view. Its nodes live on while durable
  // entries, streams or locks refer to them.
  parent->entries.erase(leaf);
  return {};
}

// Relative paths start at the root. The path is not tidied: "a/../b" becomes "/a/../b".
std::string MemPlatform::FullPath(const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : "/" + path;
}

void MemPlatform::SetProgram(const std::string& name, ProgramScript script) {
  (*programs_)[name] = std::move(script);
}

ProgramOutcome MemPlatform::RunProgram(const ProgramRun& run) {
  const std::string program = run.argv.empty() ? std::string() : run.argv[0];
  auto found = programs_->find(program);
  // A program not registered under its full name is sought by its last part, "/usr/bin/tool" as
  // "tool". Without a slash rfind gives npos, npos + 1 is 0, and the same name is sought again.
  if (found == programs_->end()) found = programs_->find(program.substr(program.rfind('/') + 1));
  if (found == programs_->end()) throw FileError("Cannot run program", program, ENOENT);
  const ProgramScript script = found->second;  // a script may replace itself
  ProgramOutcome outcome = script(*this, run);
  // The total is taken once, after the script has returned, so a run over the limit still leaves
  // its files. Exactly the limit is allowed, and a file counts once for each name it has below the
  // directory.
  if (!run.watch_dir.empty()) {
    auto node = Resolve(run.watch_dir);
    uint64_t total = 0;
    if (node && node->is_dir)
      ForEachCurrent(node, [&](const Node& n) {
        for (const auto& [name, child] : n.entries)
          if (!child->is_dir) total += child->content.size();
      });
    if (total > run.watch_limit) outcome = {ProgramOutcome::End::kOverTotal, 0, outcome.output};
  }
  return outcome;
}

}  // namespace vandrel
