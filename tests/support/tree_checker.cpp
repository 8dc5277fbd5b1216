/*
 * Checks trees page by page and collects problems as text instead of stopping at the first.
 * `check_tree` lets one `Checker` recurse from the root, handing down to a child its stored
 * checksum, its key bounds and its depth, while entries and pages gather in a shared `TreeCheck`.
 * `check_path` instead follows a single key in a loop, checks the branch references itself and
 * gives the final leaf to a fresh `Checker`. Both judge a reference by whether its page is
 * uncommitted.
 */
#include "tests/support/tree_checker.h"

#include <unordered_set>
#include <utility>

#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_checksum.h"
#include "engine/tree_store/btree_base/page_type.h"
#include "engine/tree_store/page_store/cache_hint.h"
#include "engine/tree_store/page_store/checksum.h"

namespace vorn::test_support {

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the high four bits first, so byte 0x1f becomes `1f`. An empty key gets a visible word so
// that messages stay readable.
std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out.empty() ? "<empty>" : out;
}

std::string checksum_text(const Checksum& c) {
  return std::to_string(c.low) + ":" + std::to_string(c.high);
}

// The keys a subtree may hold: above `lower` (exclusive) and at most `upper`.
struct Bounds {
  // An absent bound means no limit on that side, as at the root and along the tree's outer edges.
  std::optional<Bytes> lower;
  std::optional<Bytes> upper;
};

// One object serves one walk: `seen_`, `leaf_depth_` and `out_` carry over from page to page, so a
// second tree would be compared with the first. It holds references, and the arguments must
// outlive it.
class Checker {
 public:
  Checker(PageManager& mem, const TreeShape& shape, TreeCheck& out) : mem_(mem), shape_(shape), out_(out) {}

  // Visits a page before its children, left to right, which puts entries in key order. A wrong
  // checksum is reported but does not stop the descent, so damage further down is found too.
  void check(PageNumber page, const Checksum& stored, const Bounds& bounds, size_t depth) {
    const std::string name = page.debug_string();
    // Stopping at a known page also ends the recursion when child references form a cycle.
    if (!seen_.insert(page).second) {
      problem("page " + name + " is reached twice");
      return;
    }
    // Listed before the read, so a page that cannot be read still appears in `pages`.
    out_.pages.push_back(page);
    Result<PageRef, EngineError> read = mem_.read_page(page, CacheHint::MayBeDirty);
    if (read.is_err()) {
      problem("page " + name + " cannot be read: " + read.error().display());
      return;
    }
    // `ref` must live until the children are done, because `check_branch` goes on reading `bytes`
    // after each recursive call.
    const PageRef ref = read.take_value();
    const std::span<const uint8_t> bytes = ref.memory();
    check_reference(page, stored, bytes);
    const uint8_t type = bytes.empty() ? 0 : bytes[0];
    if (type == PAGE_TYPE_LEAF) {
      check_leaf(name, bytes, bounds, depth);
    } else if (type == PAGE_TYPE_BRANCH) {
      check_branch(name, bytes, bounds, depth);
    } else {
      problem("page " + name + " has type byte " + std::to_string(type));
    }
  }

  // Public because `check_path` calls it for branches without walking their children. A page of
  // the running transaction has no final checksum yet, so its reference must hold the pending
  // mark; a committed page is hashed and compared.
  void check_reference(PageNumber page, const Checksum& stored, std::span<const uint8_t> bytes) {
    const std::string name = page.debug_string();
    if (mem_.uncommitted(page)) {
      if (!(stored == CHECKSUM_PENDING))
        problem("reference to uncommitted page " + name + " holds " + checksum_text(stored));
      return;
    }
    // There is no type byte to choose the checksum function by. `check_path` has already turned
    // such a page away.
    if (bytes.empty()) return;
    Result<Checksum, EngineError> actual = bytes[0] == PAGE_TYPE_LEAF ? checksum_leaf_page(bytes, page, shape_)
                                                                      : checksum_branch_page(bytes, page, shape_);
    if (actual.is_err()) {
      problem("committed page " + name + ": " + actual.error().display());
    } else if (!(actual.value() == stored)) {
      problem("reference to committed page " + name + " holds " + checksum_text(stored) + ", page has " +
              checksum_text(actual.value()));
    }
  }

 private:
  void problem(std::string text) { out_.problems.push_back(std::move(text)); }

  // With bounds `d` and `h` in byte order, `d` fails while `e` and `h` pass: a separator belongs
  // to the child on its left.
  bool in_bounds(std::span<const uint8_t> key, const Bounds& bounds) const {
    if (bounds.lower.has_value() && shape_.compare(key, *bounds.lower) <= 0) return false;
    if (bounds.upper.has_value() && shape_.compare(key, *bounds.upper) > 0) return false;
    return true;
  }

  // The depth is compared with the leaf before, not the first one, so depths 2, 3, 2 give two
  // problems. `out_.depth` ends as the depth of the last leaf visited, 0 when the root is a leaf.
  void check_leaf(const std::string& name, std::span<const uint8_t> bytes, const Bounds& bounds, size_t depth) {
    if (leaf_depth_.has_value() && *leaf_depth_ != depth)
      problem("leaf " + name + " at depth " + std::to_string(depth) + ", others at " + std::to_string(*leaf_depth_));
    leaf_depth_ = depth;
    out_.depth = depth;
    const LeafView leaf(bytes, shape_);
    const size_t n = leaf.num_pairs();
    if (n == 0) problem("leaf " + name + " holds no pair");
    for (size_t i = 0; i < n; ++i) {
      const std::optional<LeafEntry> entry = leaf.entry_at(i);
      // The rest of the leaf is skipped, so the entry count of the whole tree may then be reported
      // as wrong too.
      if (!entry.has_value()) {
        problem("leaf " + name + " entry " + std::to_string(i) + " unreadable");
        return;
      }
      if (!in_bounds(entry->key, bounds))
        problem("leaf " + name + " key " + hex_of(entry->key) + " outside its separators");
      // The last entry may come from the previous leaf, so this one comparison covers order inside
      // leaves and across them. Equal keys are reported as well.
      if (!out_.entries.empty() && shape_.compare(out_.entries.back().key, entry->key) >= 0)
        problem("leaf " + name + " key " + hex_of(entry->key) + " not above " + hex_of(out_.entries.back().key));
      // Copied because the entry points into the page, whose reference ends with the visit.
      // Misplaced entries are kept too and still count toward the root's total.
      out_.entries.push_back(TreeEntry{Bytes(entry->key.begin(), entry->key.end()),
                                       Bytes(entry->value.begin(), entry->value.end())});
    }
  }

  // `n` keys separate `n + 1` children. Keys `d` and `h` under open bounds give the children the
  // ranges up to `d`, above `d` up to `h`, and above `h`.
  void check_branch(const std::string& name, std::span<const uint8_t> bytes, const Bounds& bounds, size_t depth) {
    const BranchView branch(bytes, shape_);
    const size_t n = branch.num_keys();
    if (n == 0) {
      problem("branch " + name + " holds no key");
      return;
    }
    std::optional<Bytes> lower = bounds.lower;
    for (size_t i = 0; i <= n; ++i) {
      std::optional<Bytes> upper = bounds.upper;
      if (i < n) {
        const std::optional<std::span<const uint8_t>> key = branch.key_at(i);
        if (!key.has_value()) {
          problem("branch " + name + " key " + std::to_string(i) + " unreadable");
          return;
        }
        if (!in_bounds(*key, bounds)) problem("branch " + name + " separator " + hex_of(*key) + " outside its bounds");
        // Equal separators pass this test, but the child between them gets an empty range, so a
        // key found there is reported by its leaf.
        if (lower.has_value() && shape_.compare(*key, *lower) < 0)
          problem("branch " + name + " separators out of order at " + std::to_string(i));
        upper = Bytes(key->begin(), key->end());
      }
      const std::optional<PageNumber> child = branch.child_at(i);
      if (!child.has_value()) {
        problem("branch " + name + " child " + std::to_string(i) + " unreadable");
        return;
      }
      check(*child, branch.child_checksum(i), Bounds{lower, upper}, depth + 1);
      lower = upper;
    }
  }

  PageManager& mem_;
  const TreeShape& shape_;
  TreeCheck& out_;
  std::unordered_set<PageNumber, PageNumberHash> seen_;
  std::optional<size_t> leaf_depth_;
};

}  // namespace

std::string TreeCheck::report() const {
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  return out;
}

// An absent root is an empty tree and gives a sound result with no pages. The count comes last,
// since it needs the finished walk; a subtree that was not followed lowers it and adds this
// problem to its own.
TreeCheck check_tree(PageManager& mem, const TreeShape& shape, const std::optional<TreeRoot>& root) {
  TreeCheck out;
  if (!root.has_value()) return out;
  Checker(mem, shape, out).check(root->root, root->checksum, Bounds{}, 0);
  if (out.entries.size() != root->length)
    out.problems.push_back("root counts " + std::to_string(root->length) + " entries, tree holds " +
                           std::to_string(out.entries.size()));
  return out;
}

// Bounds start open and narrow at each branch, so the leaf is held to the tightest separators
// passed on the way. An unreadable page or one of another type ends the descent with what was
// found so far.
std::vector<std::string> check_path(PageManager& mem, const TreeShape& shape, const std::optional<TreeRoot>& root,
                                    std::span<const uint8_t> key) {
  std::vector<std::string> problems;
  if (!root.has_value()) return problems;
  PageNumber page = root->root;
  Checksum stored = root->checksum;
  Bounds bounds;
  for (size_t depth = 0;; ++depth) {
    const std::string name = page.debug_string();
    Result<PageRef, EngineError> read = mem.read_page(page, CacheHint::MayBeDirty);
    if (read.is_err()) {
      problems.push_back("page " + name + " cannot be read: " + read.error().display());
      return problems;
    }
    const PageRef ref = read.take_value();
    const std::span<const uint8_t> bytes = ref.memory();
    if (bytes.empty() || (bytes[0] != PAGE_TYPE_LEAF && bytes[0] != PAGE_TYPE_BRANCH)) {
      problems.push_back("page " + name + " is no tree page");
      return problems;
    }
    if (bytes[0] == PAGE_TYPE_LEAF) {
      // A one-page check: the leaf's own order, bounds and reference.
      TreeCheck leaf_check;
      // A new `Checker` has seen no other leaf, so its depth and order checks concern this page
      // alone. It reads the page again and checks the reference, which is why the leaf case does
      // not do so itself.
      Checker checker(mem, shape, leaf_check);
      checker.check(page, stored, bounds, depth);
      problems.insert(problems.end(), leaf_check.problems.begin(), leaf_check.problems.end());
      return problems;
    }
    TreeCheck branch_check;
    Checker(mem, shape, branch_check).check_reference(page, stored, bytes);
    problems.insert(problems.end(), branch_check.problems.begin(), branch_check.problems.end());
    const BranchView branch(bytes, shape);
    const ChildSearch found = branch.find_child(key);
    // At index 1 of keys `d` and `h` the bounds become `d` and `h`. At index 0 the inherited lower
    // bound stays, and past the last key the inherited upper one does.
    if (found.index > 0) {
      const std::optional<std::span<const uint8_t>> lower = branch.key_at(found.index - 1);
      if (lower.has_value()) bounds.lower = Bytes(lower->begin(), lower->end());
    }
    if (found.index < branch.num_keys()) {
      const std::optional<std::span<const uint8_t>> upper = branch.key_at(found.index);
      if (upper.has_value()) bounds.upper = Bytes(upper->begin(), upper->end());
    }
    // Checksum and page must come from the same child, because the next round compares one with
    // the other.
    stored = branch.child_checksum(found.index);
    page = found.page;
  }
}

}  // namespace vorn::test_support
