// Whether a directory takes files now: a disk that is full, out of inodes
// or over a quota, or a file system that went read-only or fails, shows
// here as it would to a program that writes its files there.
#pragma once

namespace platform {

// Files left free on a file system below which it counts as full.
constexpr unsigned long long kRoomFloorBytes = 1ULL << 20;
constexpr unsigned long long kRoomFloorInodes = 16;

// Writes a small file in dir (under no name where the file system allows,
// so that no scan of dir sees it), flushes it to the disk and removes it,
// and asks the file system how much it has free for this process's user.
// 0 when the write went through and at least bytes (and kRoomFloorBytes)
// and kRoomFloorInodes inodes are free; otherwise the error number (ENOSPC
// when less is free, EDQUOT, EROFS, EIO ...).
int roomToWrite(const char *dir, unsigned long long bytes);

// The write of roomToWrite alone: 0 when a small file written in dir went
// to the disk, otherwise the error number of the write.
int testWrite(const char *dir);

}  // namespace platform
