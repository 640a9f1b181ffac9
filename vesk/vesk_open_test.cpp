// Reading files: opening (by directory or by walking the sequence), the
// update mode, the block tree and its search, reading a block's tags, and
// every damaged fixture ending in a clear message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err/errors.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

// Found by lookup for the global record (not in the anonymous namespace).
static bool operator==(const veskDirEntry& a, const veskDirEntry& b) {
  // Entries count as equal only when kind, type, size and position all match, so two directory
  // vectors compare with gtest's EXPECT_EQ, as in ScanningAndStoredDirectoryAgree.
  return a.kind == b.kind && a.type == b.type && a.size == b.size && a.pos == b.pos;
}

namespace {

// Opening tags; block 350 { surface id 1; block 311 { id; 3104 = 2 }
// 3104 = 3; 3104 = 4 }; closing tag. Written with the library.
void write_nested(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  vesk_start_file(f);
  vesk_start_block(f, VESKB_KIV);
  vesk_write_int_tag(f, VESK_SURF_ID, 1);
  vesk_start_block(f, VESKB_BEM_SURF);
  veskId id = fixture_id();
  // The identifier goes in as a 20-byte ID struct, the five 4-byte words that IdentifiersOfBlocks
  // also writes by hand, pointing at the local id.
  veskTag block_id{VESK_BLOCK_ID, VESKT_ID_STRUCT, 20, 0, &id};
  vesk_write_tag(f, &block_id);
  vesk_write_int_tag(f, VESK_SURF_NTRI, 2);
  vesk_end_block(f, VESKB_BEM_SURF);
  // These two NTRI tags follow the inner block's end, so they belong to the outer block;
  // FindAndGetTag relies on the inner block holding 2 and the outer one holding 3 then 4.
  vesk_write_int_tag(f, VESK_SURF_NTRI, 3);
  vesk_write_int_tag(f, VESK_SURF_NTRI, 4);
  vesk_end_block(f, VESKB_KIV);
  vesk_end_file(f);
  std::fclose(f);
}

// Opening for update and calling vesk_put_dir writes the in-memory directory into the file;
// callers reopen the file afterwards to read that stored directory back.
void put_directory(const std::string& path) {
  Opened v(vesk_open_update(path.c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  ASSERT_EQ(0, vesk_put_dir(v->fd, v->dir));
}

// The copy spans nent entries, so it includes the terminator entry.
std::vector<veskDirEntry> dir_of(const veskFile* f) { return {f->dir, f->dir + f->nent}; }

std::vector<int> kinds(const veskDirEntry* dir, int n) {
  std::vector<int> out;
  for (int k = 0; k < n; ++k)
    out.push_back(dir[k].kind);
  return out;
}

} // namespace

TEST(VeskOpen, ScanningAndStoredDirectoryAgree) {
  TempDir dir;
  const std::string path = dir.file("nested.vsk");
  write_nested(path);
  std::vector<veskDirEntry> scanned;
  {
    Opened v(vesk_open(path.c_str()));
    ASSERT_NE(nullptr, v.f) << err_get_error();
    scanned = dir_of(v.f);
    // A file opened for reading is left with its stream at offset 0, whether or not its directory
    // was found by walking.
    EXPECT_EQ(0, std::ftell(v->fd));
    EXPECT_EQ(VESK_ID_VERSION, v->id->version);
  }
  // From here the directory is read from the file instead of built by walking the tags, and it
  // must match the scanned one entry for entry.
  put_directory(path);
  Opened v(vesk_open(path.c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  EXPECT_EQ(scanned, dir_of(v.f));
  // The 13 tags are the file id, directory pointer, free list, block 350 start, surface id, block
  // 311 start, block id, ntri, block 311 end, two more ntri, block 350 end and the closing NOP.
  EXPECT_EQ(14, v->nent); // 13 tags and the terminator
  EXPECT_EQ(-1, v->dir[13].kind);
  EXPECT_EQ(VESK_NOP, v->dir[12].kind);
}

TEST(VeskOpen, DirectoryListingItselfDropsThatEntry) {
  VeskBytes b = small_vesk_file();
  const int dir_pos = b.size();
  // There are 16 bytes per entry, for the fixture's tags plus the directory's own entry and the
  // terminator.
  const int dir_size = 16 * static_cast<int>(b.entries().size() + 2);
  // put_dir returns the position it wrote the directory at, which is the old end of the bytes.
  EXPECT_EQ(dir_pos, b.put_dir({{VESK_DIR, VESKT_DIR_ENTRY_STRUCT, dir_size, dir_pos}}));
  TempDir dir;
  write_bytes(dir.file("self.vsk"), b.bytes());
  Opened v(vesk_open(dir.file("self.vsk").c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  // The stored directory listed 9 entries, but the opened one has 8: the entry describing the
  // directory itself is gone, leaving the NOP at 6 and the terminator, with kind and pos -1, at 7.
  EXPECT_EQ(8, v->nent);
  EXPECT_EQ(VESK_NOP, v->dir[6].kind);
  EXPECT_EQ(-1, v->dir[7].kind);
  EXPECT_EQ(-1, v->dir[7].pos);
}

TEST(VeskOpen, OpeningTagsAreChecked) {
  VeskBytes other_kind;
  other_kind.id_tag(VESK_BLOCK_ID);
  other_kind.int_tag(VESK_DIR_POINTER, -1);
  VeskBytes no_pointer;
  no_pointer.id_tag(VESK_FILE_ID);
  no_pointer.int_tag(VESK_FREE_LIST, -1);
  VeskBytes empty_pointer;
  empty_pointer.id_tag(VESK_FILE_ID);
  empty_pointer.tag(VESK_DIR_POINTER, VESKT_INT, {});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* err;
  };
  const Case cases[] = {
      {"ten bytes", Bytes(10, 0), "File %s does not start properly!"},
      {"identifier of another kind", other_kind.bytes(), "File %s does not start properly!"},
      {"no directory pointer", no_pointer.bytes(), "VESK_DIR_POINTER should follow VESK_FILE_ID!"},
      {"pointer without value", empty_pointer.bytes(),
       "VESK_DIR_POINTER should follow VESK_FILE_ID!"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.vsk");
    write_bytes(path, c.bytes);
    EXPECT_EQ(nullptr, vesk_open(path.c_str()));
    EXPECT_EQ(with_name(c.err, path), err_get_error());
  }
  // A file that cannot be opened reports the path followed by the system's error text.
  EXPECT_EQ(nullptr, vesk_open(dir.file("missing.vsk").c_str()));
  EXPECT_EQ(dir.file("missing.vsk") + " : No such file or directory", err_get_error());
  // vesk_close must accept a null file.
  vesk_close(nullptr);
}

TEST(VeskTree, SmallestFileHasOneEmptyChild) {
  TempDir dir;
  const std::string path = dir.file("empty.vsk");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  vesk_start_file(f);
  vesk_start_block(f, VESKB_SOURCE_SPACE);
  vesk_end_block(f, VESKB_SOURCE_SPACE);
  vesk_end_file(f);
  std::fclose(f);
  put_directory(path);
  // Worked size: the file id tag is 36 bytes, the pointer and free list are 20 each (to 76), the
  // block start and end are 20 each (to 116), and the NOP is 16 (132). The directory adds a
  // 16-byte header plus 7 entries of 16, giving 260.
  ASSERT_EQ(260u, read_bytes(path).size());

  Opened v(vesk_open(path.c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  EXPECT_EQ(7, v->nent);
  const veskDirNode* root = v->dirtree;
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(VESKB_ROOT, root->type);
  EXPECT_EQ(nullptr, root->parent);
  EXPECT_EQ(v->dir, root->dir_tree);
  EXPECT_EQ(7, root->nent_tree);
  // The root's own list starts after the file id: that entry becomes root->id instead, so only the
  // pointer, free list and NOP remain.
  EXPECT_EQ((std::vector<int>{VESK_DIR_POINTER, VESK_FREE_LIST, VESK_NOP}),
            kinds(root->dir, root->nent));
  ASSERT_NE(nullptr, root->id);
  EXPECT_EQ(0, std::memcmp(root->id, v->id, sizeof(veskId)));
  ASSERT_EQ(1, root->nchild);
  const veskDirNode* child = root->children[0];
  EXPECT_EQ(VESKB_SOURCE_SPACE, child->type);
  EXPECT_EQ(0, child->nent);
  EXPECT_EQ(0, child->nchild);
  EXPECT_EQ(2, child->nent_tree);
  // The child's subtree starts at its block-start entry, dir[3], and spans just the start and end
  // entries, with no tags of its own.
  EXPECT_EQ(&v->dir[3], child->dir_tree);
  EXPECT_EQ(root, child->parent);
  EXPECT_EQ(nullptr, child->id);
}

TEST(VeskTree, FindAndGetTag) {
  TempDir dir;
  const std::string path = dir.file("nested.vsk");
  write_nested(path);
  Opened v(vesk_open(path.c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  veskDirNode* root = v->dirtree;
  // The count includes the root, so the root and two nested blocks give 3; a null tree counts 0.
  EXPECT_EQ(3, vesk_dir_tree_count(root));
  EXPECT_EQ(0, vesk_dir_tree_count(nullptr));

  // vesk_dir_tree_find returns a null-terminated array that the caller frees with free, even when
  // nothing matches.
  veskDirNode** all_root = vesk_dir_tree_find(root, VESKB_ROOT);
  ASSERT_NE(nullptr, all_root);
  EXPECT_EQ(root, all_root[0]);
  EXPECT_EQ(nullptr, all_root[1]);
  std::free(all_root);
  veskDirNode** none = vesk_dir_tree_find(root, VESKB_MRI);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(nullptr, none[0]);
  std::free(none);

  veskDirNode** surf = vesk_dir_tree_find(root, VESKB_BEM_SURF);
  ASSERT_NE(nullptr, surf[0]);
  EXPECT_EQ(nullptr, surf[1]);
  const veskDirNode* bem = surf[0];
  ASSERT_NE(nullptr, bem->id) << "identified by its VESK_BLOCK_ID";
  const veskId want = fixture_id();
  EXPECT_EQ(0, std::memcmp(&want, bem->id, sizeof want));
  // The BEM block's parent is the outer KIV block, the root's only child.
  EXPECT_EQ(root->children[0], bem->parent);

  veskTag* ntri = vesk_dir_tree_get_tag(v.f, surf[0], VESK_SURF_NTRI);
  ASSERT_NE(nullptr, ntri) << err_get_error();
  EXPECT_EQ(2, *static_cast<vesk_int_t*>(ntri->data)) << "the block's own tag, not the parent's";
  vesk_free_tag(ntri);
  std::free(surf);

  veskTag* first = vesk_dir_tree_get_tag(v.f, root->children[0], VESK_SURF_NTRI);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(3, *static_cast<vesk_int_t*>(first->data)) << "the first of two";
  vesk_free_tag(first);

  // The lookup reads only the node's own entries and does not descend into children, so the root,
  // which has no NTRI tag itself, fails with a message naming the kind.
  EXPECT_EQ(nullptr, vesk_dir_tree_get_tag(v.f, root, VESK_SURF_NTRI));
  EXPECT_STREQ("Desired tag (surface ntri    [3104]) not found", err_get_error());
}

TEST(VeskTree, IdentifiersOfBlocks) {
  VeskBytes b;
  b.start_file();
  b.int_tag(VESK_BLOCK_START, VESKB_MEAS);
  b.tag(VESK_PARENT_BLOCK_ID, VESKT_ID_STRUCT, be_words({1, 2, 3, 4, 5}));
  // Only the first VESK_PARENT_BLOCK_ID of a block is kept; the second, starting with 6, must not
  // show up.
  b.tag(VESK_PARENT_BLOCK_ID, VESKT_ID_STRUCT, be_words({6, 7, 8, 9, 10})); // ignored
  b.int_tag(VESK_BLOCK_END, VESKB_MEAS);
  b.int_tag(VESK_BLOCK_START, VESKB_MRI);
  b.tag(VESK_PARENT_BLOCK_ID, VESKT_ID_STRUCT, be_words({1, 2, 3, 4, 5}));
  // A VESK_BLOCK_ID takes precedence over the parent id read before it, so the MRI block's id
  // starts at 11 and its fifth word, time.usecs, is 15.
  b.tag(VESK_BLOCK_ID, VESKT_ID_STRUCT, be_words({11, 12, 13, 14, 15})); // replaces
  b.int_tag(VESK_BLOCK_END, VESKB_MRI);
  b.end_file();
  TempDir dir;
  write_bytes(dir.file("ids.vsk"), b.bytes());
  Opened v(vesk_open(dir.file("ids.vsk").c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  ASSERT_EQ(2, v->dirtree->nchild);
  EXPECT_EQ(1, v->dirtree->children[0]->id->version);
  EXPECT_EQ(11, v->dirtree->children[1]->id->version);
  EXPECT_EQ(15, v->dirtree->children[1]->id->time.usecs);
}

TEST(VeskTree, ExternalDataIsRefused) {
  VeskBytes b;
  b.start_file();
  b.tag(VESK_SURF_NODES, VESKT_DATA_REF_STRUCT, be_words({4, 2, 0, 400, 0, 4096}));
  b.end_file();
  TempDir dir;
  write_bytes(dir.file("ext.vsk"), b.bytes());
  Opened v(vesk_open(dir.file("ext.vsk").c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, vesk_dir_tree_get_tag(v.f, v->dirtree, VESK_SURF_NODES));
  // The refusal prints the reference's type, endian, size and offset words to stderr before
  // failing.
  EXPECT_EQ("external data : type = 4 endian = 2 size = 400 offset = 4096\n",
            testing::internal::GetCapturedStderr());
  EXPECT_STREQ("Cannot read external data yet", err_get_error());
  veskTag tag{};
  // Offset 76 is this tag's position, behind the 36-byte file id and the two 20-byte opening tags;
  // the failed read must leave data null.
  EXPECT_EQ(-1, vesk_read_this_tag_ext(v.f, 76, &tag));
  EXPECT_EQ(nullptr, tag.data);
  veskDataRef ref{};
  EXPECT_EQ(nullptr, vesk_ext_read_data(v.f, &ref));
}

TEST(VeskTree, DeepNestingNeitherRecursesNorCrawls) {
  // Block starts that never end, nested 20000 deep.
  VeskBytes b;
  b.start_file();
  constexpr int kDepth = 20000;
  for (int k = 0; k < kDepth; ++k)
    b.int_tag(VESK_BLOCK_START, VESKB_KIV);
  b.end_file();
  TempDir dir;
  write_bytes(dir.file("deep.vsk"), b.bytes());
  Opened v(vesk_open(dir.file("deep.vsk").c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  // Every unclosed start still becomes a node, one below the other, and with the root that gives
  // 20001.
  EXPECT_EQ(kDepth + 1, vesk_dir_tree_count(v->dirtree));
  veskDirNode** hits = vesk_dir_tree_find(v->dirtree, VESKB_KIV);
  int n = 0;
  while (hits[n])
    ++n;
  EXPECT_EQ(kDepth, n);
  // Matches come outermost first.
  EXPECT_EQ(v->dirtree->children[0], hits[0]);
  std::free(hits);
}

TEST(VeskOpenUpdate, RemovesTheDirectory) {
  TempDir dir;
  const std::string path = dir.file("nested.vsk");
  write_nested(path);
  const Bytes without = read_bytes(path);
  put_directory(path);
  const Bytes with = read_bytes(path);
  // The stored directory adds a 16-byte tag header and 14 entries of 16 bytes, which is 240 bytes.
  ASSERT_EQ(without.size() + 16 + 14 * 16, with.size());
  {
    Opened v(vesk_open_update(path.c_str()));
    ASSERT_NE(nullptr, v.f) << err_get_error();
    // In update mode the stream is left where the directory used to begin, ready for appending.
    EXPECT_EQ(static_cast<long>(without.size()), std::ftell(v->fd));
    EXPECT_EQ(14, v->nent);
  }
  // After the update open closes, the file is byte-for-byte the one written before the directory
  // was added.
  EXPECT_EQ(without, read_bytes(path)) << "shorter by the directory tag, pointer -1 again";

  // Without a directory nothing changes.
  { Opened v(vesk_open_update(path.c_str())); }
  EXPECT_EQ(without, read_bytes(path));
}

TEST(VeskOpenUpdate, LastListedTagClosesTheSequence) {
  // No closing VESK_NOP: the last tag links on with next 0.
  VeskBytes b;
  b.start_file();
  b.int_tag(VESK_SURF_ID, 5);
  TempDir dir;
  write_bytes(dir.file("open.vsk"), b.bytes());
  { Opened v(vesk_open_update(dir.file("open.vsk").c_str())); }
  const Bytes after = read_bytes(dir.file("open.vsk"));
  // The word 12 bytes into the tag at 76 must read -1 after the update open, while its data word
  // at 16 still holds 5.
  EXPECT_EQ(-1, be_word_at(after, 76 + 12));
  EXPECT_EQ(5, be_word_at(after, 76 + 16));
}

TEST(VeskDamaged, EveryFixtureOpensOrFailsClearly) {
  TempDir dir;
  for (const DamagedFixture& fx : damaged_vesk_fixtures()) {
    SCOPED_TRACE(fx.name);
    const std::string path = dir.file("damaged.vsk");
    write_bytes(path, fx.bytes);
    // The error is cleared first, so a message left by the previous fixture cannot pass for this
    // one.
    err_clear_error();
    veskFile* v = vesk_open(path.c_str());
    if (!fx.open_error.empty()) {
      EXPECT_EQ(nullptr, v);
      // A null error string is compared as empty, so fixtures that expect no message also pass.
      EXPECT_EQ(with_name(fx.open_error, path), err_get_error() ? err_get_error() : "");
      vesk_close(v);
      continue;
    }
    ASSERT_NE(nullptr, v) << err_get_error();
    if (fx.matrix_kind != 0) {
      veskDirNode** blocks = vesk_dir_tree_find(v->dirtree, VESKB_KIV);
      ASSERT_NE(nullptr, blocks[0]);
      veskTag* tag = vesk_dir_tree_get_tag(v, blocks[0], fx.matrix_kind);
      std::free(blocks);
      ASSERT_NE(nullptr, tag) << err_get_error();
      void* const data = tag->data;
      void* m = nullptr;
      if (tag->type == VESKT_MATRIX_FLOAT)
        m = vesk_get_float_matrix(tag);
      if (tag->type == VESKT_MATRIX_INT)
        m = vesk_get_int_matrix(tag);
      // Any non-dense coding goes through the sparse getter, overriding a result from the dense
      // getters above.
      if (vesk_type_matrix_coding(tag->type) != VESKT_CODING_DENSE)
        m = vesk_get_float_sparse_matrix(tag);
      EXPECT_EQ(nullptr, m);
      EXPECT_EQ(fx.matrix_error, err_get_error() ? err_get_error() : "");
      EXPECT_EQ(data, tag->data) << "a refused tag keeps its data";
      vesk_free_tag(tag);
    }
    vesk_close(v);
  }
}

TEST(VeskDamaged, UpdateModeRefusesDamageAndLeavesTheFile) {
  TempDir dir;
  for (const DamagedFixture& fx : damaged_vesk_fixtures()) {
    if (fx.open_error.empty())
      continue;
    SCOPED_TRACE(fx.name);
    const std::string path = dir.file("damaged.vsk");
    write_bytes(path, fx.bytes);
    EXPECT_EQ(nullptr, vesk_open_update(path.c_str()));
    EXPECT_EQ(with_name(fx.open_error, path), err_get_error());
    // A refused update open must not modify the damaged bytes.
    EXPECT_EQ(fx.bytes, read_bytes(path));
  }
}

TEST(VeskDamaged, MakeDirStopsAtLoopsAndBadSizes) {
  for (const DamagedFixture& fx : damaged_vesk_fixtures()) {
    if (fx.walk_error.empty())
      continue;
    SCOPED_TRACE(fx.name);
    MemFile f(fx.bytes);
    // The directory is built by walking a memory stream, so these errors come from the walk alone,
    // with no stored directory to fall back on.
    EXPECT_EQ(nullptr, vesk_make_dir(f.get()));
    EXPECT_EQ(fx.walk_error, err_get_error());
  }
  MemFile good(small_vesk_file().bytes());
  veskDirEntry* d = vesk_make_dir(good.get());
  ASSERT_NE(nullptr, d);
  // The count includes the terminator, matching nent in DirectoryListingItself; d[6], the closing
  // NOP, starts at 136.
  EXPECT_EQ(8, vesk_how_many_entries(d));
  EXPECT_EQ(136, d[6].pos);
  std::free(d);
  EXPECT_EQ(0, vesk_how_many_entries(nullptr));
}
