// Heap of the library: the C runtime's malloc family behind one door, so that a
// test can make a chosen allocation fail and check that nothing leaks.
#pragma once

#include <cstddef>

namespace kiv::os {

void *heapAllocate(std::size_t size);
char *heapDuplicate(const char *text);
// A vector of strings as one block, the form the Windows process calls take
// and hand out: the strings one after another, each with its zero byte, and
// one zero byte more. An empty string cannot be in such a block and is left
// out. An empty or null vector gives two zero bytes, an empty block that a
// reader looking for the double zero finds at once. Null when no memory is
// left.
char *heapStringBlock(const char *const *strings);
void heapFree(void *block);
// Memory that a layer keeps for use again and hands out in place of a
// block of the heap asks here first: the test seam counts it as an
// allocation and can fail it (false, errno ENOMEM), so that the paths of a
// failed allocation behind it stay as tested as the heap's.
bool heapAdmitsKeptBlock();
// As realloc: the block moved to size bytes, or null (block untouched) when
// no memory is left; a null block makes a new one.
void *heapReallocate(void *block, std::size_t size);

namespace testing {
// The n-th allocation from now on (1 = the next one) fails, and only that one;
// 0 turns the seam off. Returns how many allocations were made since the last call.
long failAllocation(long n);
// Blocks allocated through the door and not yet freed.
long liveBlocks();
}  // namespace testing

}  // namespace kiv::os
