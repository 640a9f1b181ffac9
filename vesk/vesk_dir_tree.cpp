// The block tree of an open file, built from its directory: one node per
// block (VESK_BLOCK_START ... VESK_BLOCK_END), the root standing for the
// whole file; search by block kind and reading a block's tags by kind.
//
// The tree is built in one pass over the directory with an explicit stack
// of open blocks, so neither the time nor the stack depth grows with the
// nesting a damaged or hostile file may claim.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

namespace {

// Frees one node and the arrays it owns, not its children.
void free_one_node(veskDirNode* node) {
  if (!node)
    return;
  std::free(node->id);
  std::free(node->dir);
  std::free(node->children);
  std::free(node);
}

using NodeOwner = Owned<veskDirNode, free_one_node>;

struct OpenBlock {
  veskDirNode* node;
  int start; // index of its starting entry in the file's directory
  std::vector<veskDirEntry> dir;
  std::vector<veskDirNode*> children;
};

template <class T> T* copy_to_heap(const std::vector<T>& v) {
  if (v.empty())
    return nullptr;
  auto* out = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
  if (out)
    std::memcpy(out, v.data(), v.size() * sizeof(T));
  return out;
}

class TreeBuilder {
public:
  explicit TreeBuilder(veskFile* file) : file_(file) {}
  ~TreeBuilder() { std::free(tag_.data); }

  veskDirNode* build();

private:
  int open_node(int idx);
  int close_node(int end);
  int add_own_entry(const veskDirEntry& e);
  int read_at(const veskDirEntry& e);
  veskId* take_id(const veskDirEntry& e);

  veskFile* file_;
  veskTag tag_{};
  std::vector<NodeOwner> all_; // every node until the whole tree stands
  std::vector<OpenBlock> stack_;
};

int TreeBuilder::read_at(const veskDirEntry& e) {
  return vesk_read_this_tag(file_->fd, e.pos, &tag_) < 0 ? -1 : 0;
}

// The identifier held by the tag of entry `e`, as a new record.
veskId* TreeBuilder::take_id(const veskDirEntry& e) {
  if (read_at(e) != 0)
    return nullptr;
  if (!tag_.data || tag_.size < static_cast<vesk_int_t>(sizeof(veskId))) {
    err_printf_set_error("Identifier tag at position %d is too short (%d bytes) (file probably "
                         "damaged)",
                         e.pos, tag_.size);
    return nullptr;
  }
  auto* id = static_cast<veskId*>(std::malloc(sizeof(veskId)));
  if (!id) {
    err_set_memory_error("Could not allocate memory for a block identifier");
    return nullptr;
  }
  std::memcpy(id, tag_.data, sizeof(veskId));
  return id;
}

int TreeBuilder::open_node(int idx) {
  auto* node = static_cast<veskDirNode*>(std::calloc(1, sizeof(veskDirNode)));
  if (!node) {
    err_set_memory_error("Could not allocate memory for the block tree");
    return -1;
  }
  all_.emplace_back(node);
  const veskDirEntry& e = file_->dir[idx];
  node->type = VESKB_ROOT;
  node->dir_tree = &file_->dir[idx];
  if (e.kind == VESK_BLOCK_START) {
    if (read_at(e) != 0)
      return -1;
    if (!tag_.data || tag_.size < 4) {
      err_printf_set_error("Block start at position %d holds no block kind (file probably "
                           "damaged)",
                           e.pos);
      return -1;
    }
    node->type = vesk_internal::word_at(tag_.data, 0);
  } else if (file_->id) {
    node->id = static_cast<veskId*>(std::malloc(sizeof(veskId)));
    if (!node->id)
      return -1;
    *node->id = *file_->id;
  }
  if (!stack_.empty()) {
    node->parent = stack_.back().node;
    stack_.back().children.push_back(node);
  }
  stack_.push_back({node, idx, {}, {}});
  return 0;
}

int TreeBuilder::close_node(int end) {
  OpenBlock& b = stack_.back();
  veskDirNode* node = b.node;
  node->nent_tree = end - b.start + 1;
  node->nent = static_cast<int>(b.dir.size());
  node->nchild = static_cast<int>(b.children.size());
  node->dir = copy_to_heap(b.dir);
  node->children = copy_to_heap(b.children);
  stack_.pop_back();
  if ((node->nent > 0 && !node->dir) || (node->nchild > 0 && !node->children)) {
    err_set_memory_error("Could not allocate memory for the block tree");
    return -1;
  }
  return 0;
}

// An entry at the level of the innermost open block.
int TreeBuilder::add_own_entry(const veskDirEntry& e) {
  veskDirNode* node = stack_.back().node;
  const bool replaces = e.kind == VESK_BLOCK_ID;
  const bool fills = (e.kind == VESK_FILE_ID || e.kind == VESK_PARENT_BLOCK_ID) && !node->id;
  if (replaces || fills) {
    veskId* id = take_id(e);
    if (!id)
      return -1;
    std::free(node->id);
    node->id = id;
  }
  stack_.back().dir.push_back(e);
  return 0;
}

veskDirNode* TreeBuilder::build() {
  const int n = file_->nent;
  if (!file_->dir || n < 1) {
    err_set_error("vesk_dir_tree_create: the file has no directory");
    return nullptr;
  }
  if (open_node(0) != 0)
    return nullptr;
  veskDirNode* root = stack_.front().node;
  int i = 1;
  for (; i < n && file_->dir[i].kind != -1; ++i) {
    const veskDirEntry& e = file_->dir[i];
    int rc = 0;
    if (e.kind == VESK_BLOCK_START) {
      rc = open_node(i);
    } else if (e.kind == VESK_BLOCK_END) {
      if (stack_.size() == 1) {
        err_printf_set_error("Block end at position %d has no matching block start (file "
                             "probably damaged)",
                             e.pos);
        return nullptr;
      }
      rc = close_node(i);
    } else {
      rc = add_own_entry(e);
    }
    if (rc != 0)
      return nullptr;
  }
  // Blocks never ended close at the end of the directory, as the root does.
  const int end = i < n ? i : n - 1;
  while (!stack_.empty())
    if (close_node(end) != 0)
      return nullptr;
  for (NodeOwner& o : all_)
    (void)o.release();
  return root;
}

} // namespace

int vesk_dir_tree_create(veskFile* file) {
  vesk_dir_tree_free(file->dirtree);
  file->dirtree = nullptr;
  if (!file->fd) {
    err_set_error("vesk_dir_tree_create: the file is not open");
    return -1;
  }
  TreeBuilder builder(file);
  veskDirNode* root = builder.build();
  if (!root)
    return -1;
  root->parent = nullptr;
  file->dirtree = root;
  return 0;
}

void vesk_dir_tree_free(veskDirNode* node) {
  std::vector<veskDirNode*> todo;
  if (node)
    todo.push_back(node);
  while (!todo.empty()) {
    veskDirNode* n = todo.back();
    todo.pop_back();
    for (int k = 0; k < n->nchild; ++k)
      todo.push_back(n->children[k]);
    free_one_node(n);
  }
}

int vesk_dir_tree_count(const veskDirNode* node) {
  int count = 0;
  std::vector<const veskDirNode*> todo;
  if (node)
    todo.push_back(node);
  while (!todo.empty()) {
    const veskDirNode* n = todo.back();
    todo.pop_back();
    ++count;
    for (int k = 0; k < n->nchild; ++k)
      todo.push_back(n->children[k]);
  }
  return count;
}

veskDirNode** vesk_dir_tree_find(veskDirNode* node, int kind) {
  const int room = vesk_dir_tree_count(node) + 1;
  auto* hits = static_cast<veskDirNode**>(std::malloc(room * sizeof(veskDirNode*)));
  if (!hits) {
    err_set_memory_error("Could not allocate memory for the block list");
    return nullptr;
  }
  int nhit = 0;
  // Depth first, a node before its children, children in file order.
  std::vector<veskDirNode*> todo{node};
  while (!todo.empty()) {
    veskDirNode* n = todo.back();
    todo.pop_back();
    if (n->type == kind)
      hits[nhit++] = n;
    for (int k = n->nchild - 1; k >= 0; --k)
      todo.push_back(n->children[k]);
  }
  hits[nhit] = nullptr;
  void* shrunk = std::realloc(hits, (nhit + 1) * sizeof(veskDirNode*));
  return shrunk ? static_cast<veskDirNode**>(shrunk) : hits;
}

veskTag* vesk_dir_tree_get_tag(veskFile* file, veskDirNode* node, int kind) {
  for (int k = 0; k < node->nent; ++k) {
    if (node->dir[k].kind != kind)
      continue;
    auto* tag = static_cast<veskTag*>(std::calloc(1, sizeof(veskTag)));
    if (!tag) {
      err_set_memory_error("Could not allocate memory for a tag");
      return nullptr;
    }
    if (vesk_read_this_tag_ext(file, node->dir[k].pos, tag) < 0) {
      vesk_free_tag(tag);
      return nullptr;
    }
    return tag;
  }
  err_printf_set_error("Desired tag (%s [%d]) not found", vesk_get_tag_explanation(kind), kind);
  return nullptr;
}
