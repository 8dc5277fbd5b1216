#pragma once

// Where the last insert of a tree appended: its right-most leaf, that leaf's parent and
// the root above them, so that the next key in order can go to the leaf without the
// descent. The tree keeps it between inserts and drops it on every other change; each
// use checks it again (see TreeMutation::keep_append_path).

#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

struct AppendPath {
  PageNumber root;
  PageNumber parent;
  PageNumber leaf;
};

}  // namespace vorn
