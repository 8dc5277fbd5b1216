#include "engine/tree_store/btree/verify_subtree.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/page_checksum.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/btree_base/tree_depth.h"
#include "engine/tree_store/page_store/page_buffer.h"

namespace vorn {
namespace {

// One verification's descent. Level d reads its pages into buffer d, which the page of
// that level holds until its subtree is done and the next page of the level then reuses.
class Verification {
 public:
  Verification(PageManager& mem, const TreeShape& shape, CacheHint hint, VerifiedLeaves* leaves)
      : mem_(mem), shape_(shape), hint_(hint), leaves_(leaves) {}

  Result<bool, EngineError> at(PageNumber page_number, Checksum expected, size_t depth) {
    check_tree_depth(depth);
    if (levels_.size() < depth) levels_.resize(depth);
    // Read unchecked: verification checks every page itself, also those of the write
    // buffer, which a checked read would take on trust.
    Result<PageRef, EngineError> read = mem_.read_page_uncached(page_number, hint_, levels_[depth - 1]);
    if (read.is_err()) {
      // The page manager refuses a page outside the store as Corrupt before touching the
      // backend; every other error comes from the read itself.
      if (read.error().kind() == EngineError::Kind::Corrupt) return false;
      return Err{read.take_error()};
    }
    const PageRef page = read.take_value();
    if (check_page_checksum(page.memory(), page_number, expected, shape_).is_err()) return false;
    if (page_type_of(page.memory()) == PAGE_TYPE_LEAF) {
      if (leaves_ != nullptr) leaves_->insert(page_number);
      return true;
    }
    // The checksum covers the child slots, so they lie inside the page.
    const BranchView branch(page.memory(), shape_);
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      const std::optional<PageNumber> child = branch.child_at(i);
      if (!child.has_value()) return false;
      if (!VORN_TRY(at(*child, branch.child_checksum(i), depth + 1))) return false;
    }
    return true;
  }

 private:
  PageManager& mem_;
  const TreeShape& shape_;
  CacheHint hint_;
  VerifiedLeaves* leaves_;
  std::vector<SharedPageBuffer> levels_;
};

// verify_subtree_in_file_order's pass; none when verify_subtree must decide instead.
class FileOrderVerification {
 public:
  FileOrderVerification(PageManager& mem, const TreeShape& shape, CacheHint hint, VerifiedLeaves* leaves)
      : mem_(mem), shape_(shape), hint_(hint), leaves_(leaves) {}

  std::optional<bool> run(PageNumber root, Checksum expected) {
    std::vector<Ref> level;
    std::vector<Ref> next;
    if (!add(root, expected, level)) return false;
    for (size_t depth = 1; !level.empty(); ++depth) {
      check_tree_depth(depth);
      std::sort(level.begin(), level.end(), [](const Ref& a, const Ref& b) { return a.offset < b.offset; });
      for (size_t i = 1; i < level.size(); ++i)
        if (level[i].offset == level[i - 1].offset) return std::nullopt;
      next.clear();
      size_t i = 0;
      while (i < level.size()) {
        if (const SharedPageBuffer page = mem_.storage().cached(level[i].offset, level[i].length, hint_)) {
          if (!check(level[i], page.bytes(), next)) return false;
          ++i;
          continue;
        }
        // A run: this page and those after it that no cache holds, lie close behind one
        // another and fit one read. What lies in the gaps is read and left alone.
        const uint64_t start = level[i].offset;
        uint64_t end = start + level[i].length;
        size_t last = i + 1;
        while (last < level.size()) {
          const Ref& ref = level[last];
          if (ref.offset < end || ref.offset - end > MAX_GAP || ref.offset + ref.length - start > RUN_BYTES) break;
          if (mem_.storage().cached(ref.offset, ref.length, hint_)) break;
          end = ref.offset + ref.length;
          ++last;
        }
        if (run_.size() < end - start) run_.resize(end - start);
        const std::span<uint8_t> bytes(run_.data(), end - start);
        if (!mem_.storage().read_ahead(start, bytes)) return std::nullopt;
        for (; i < last; ++i)
          if (!check(level[i], bytes.subspan(level[i].offset - start, level[i].length), next)) return false;
      }
      level.swap(next);
    }
    return true;
  }

 private:
  // One read call covers at most this much, and skips at most MAX_GAP between two pages.
  static constexpr uint64_t RUN_BYTES = uint64_t{1} << 20;
  static constexpr uint64_t MAX_GAP = uint64_t{64} << 10;

  struct Ref {
    PageNumber page;
    Checksum expected;
    uint64_t offset;
    uint64_t length;
  };

  // False for a page outside the store, which verify_subtree counts as a mismatch.
  bool add(PageNumber page, Checksum expected, std::vector<Ref>& into) const {
    const std::optional<ByteRange> range = mem_.range_in_layout(page);
    if (!range.has_value()) return false;
    into.push_back(Ref{page, expected, range->offset, range->length});
    return true;
  }

  // Whether the page's bytes match its reference; a branch's children go to `next`.
  bool check(const Ref& ref, std::span<const uint8_t> bytes, std::vector<Ref>& next) {
    if (check_page_checksum(bytes, ref.page, ref.expected, shape_).is_err()) return false;
    if (page_type_of(bytes) == PAGE_TYPE_LEAF) {
      if (leaves_ != nullptr) leaves_->insert(ref.page);
      return true;
    }
    // The checksum covers the child slots, so they lie inside the page.
    const BranchView branch(bytes, shape_);
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      const std::optional<PageNumber> child = branch.child_at(i);
      if (!child.has_value() || !add(*child, branch.child_checksum(i), next)) return false;
    }
    return true;
  }

  PageManager& mem_;
  const TreeShape& shape_;
  CacheHint hint_;
  VerifiedLeaves* leaves_;
  // The bytes of the run being checked, kept for the next one.
  std::vector<uint8_t> run_;
};

}  // namespace

Result<bool, EngineError> verify_subtree_in_file_order(PageManager& mem, const TreeShape& shape, PageNumber page,
                                                       Checksum expected, CacheHint hint, VerifiedLeaves* leaves) {
  if (const std::optional<bool> verified = FileOrderVerification(mem, shape, hint, leaves).run(page, expected))
    return *verified;
  return verify_subtree(mem, shape, page, expected, hint, leaves);
}

Result<bool, EngineError> verify_subtree(PageManager& mem, const TreeShape& shape, PageNumber page,
                                         Checksum expected, CacheHint hint, VerifiedLeaves* leaves) {
  return Verification(mem, shape, hint, leaves).at(page, expected, 1);
}

}  // namespace vorn
