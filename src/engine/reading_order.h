// Reading order of the detected regions: top to bottom, and left to right
// among regions that start on about the same line.
#pragma once

#include <vector>

#include "engine/region.h"

namespace ozmi {

// Returns the same regions in reading order; the points inside each region are
// untouched. Only the first corner (top-left) of each region is read, so every
// region must hold at least one point.
//
// Two steps:
//  1. sort by the first corner's y (strict float less-than, x plays no part);
//  2. one pass of neighbour exchanges: for i = 0 .. n-2 and j = i down to 0,
//     swap j and j+1 while |y(j+1) - y(j)| < 10 and x(j+1) < x(j), and stop the
//     inner loop at the first pair that fails.
// The tolerance is between current neighbours, not per line: first corners
// (30,0), (40,8), (20,16) come out as (30,0), (20,16), (40,8); the third moves
// in front of the second (8 apart, further left) and stops at the first (16
// apart), so the result need not be sorted by y.
std::vector<Region> order_boxes(std::vector<Region> boxes);

}  // namespace ozmi
