// Test-only allocator for the ihash tables: succeeds a given number of
// times, then fails, so that every lack-of-memory path can be reached.
#pragma once

// Allocations left before failures begin; negative: never fail.
extern int ihash_alloc_budget;
