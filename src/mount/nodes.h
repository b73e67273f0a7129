// The mounted tree's nodes and handles, for those who use them all.
#pragma once

#include "mount/dir_node.h"
#include "mount/file_node.h"
#include "mount/tree.h"
