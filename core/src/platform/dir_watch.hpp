// Change watches on directories: a cache of what a directory holds asks here whether anything
// in it may have changed since a given moment, instead of looking at every entry again. On Linux
// one inotify queue serves every watch of the set; elsewhere no watch can be armed, and callers
// keep looking at the entries.
//
// A watch sees what is done through the directory on this machine: entries created, removed or
// renamed in or out, their contents written, their times, modes or links changed, and the
// directory itself removed or moved. It does not see a write through another hard link of an
// entry made in another directory, a write through a shared memory map, or a change made on
// another machine; callers vouch only for regular files with one link, and arm() refuses
// directories on file systems other than local disks, memory and overlays.
//
// Not safe for concurrent use: the owner serialises every call.
#pragma once

#include <cstdint>
#include <functional>

namespace quor_lib::platform {

class DirWatches {
public:
    DirWatches() = default;
    ~DirWatches();
    DirWatches(const DirWatches&) = delete;
    DirWatches& operator=(const DirWatches&) = delete;

    // Arms a watch on the directory open at dir_fd and answers its id; every change made from
    // then on is reported by the next drain(). -1 when no watch can be had: not Linux, a file
    // system whose changes may bypass the watch, no inotify queue, or no room for another watch.
    // Arming the same directory twice answers the same id.
    int arm(int dir_fd);
    // Removes a watch; its end is still reported by drain() (gone).
    void disarm(int id);

    // Reads every event waiting, without blocking: changed(id, gone) for each event of a watch
    // (gone: the watch ended, with its directory removed or after disarm), and lost() when the
    // queue overflowed and events were dropped (any watch may have missed a change). Also lost()
    // when the queue cannot be read.
    void drain(const std::function<void(int id, bool gone)>& changed, const std::function<void()>& lost);

private:
    int fd_ = -1;
    bool tried_ = false;
};

}  // namespace quor_lib::platform
