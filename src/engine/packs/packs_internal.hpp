// Declarations shared by the files of engine/packs only.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "engine/packs/mount.hpp"

namespace velmoradb {

// Every check and build of a mount, without publishing: the pack ready to append. With
// `replacing`, a mounted pack of the same id does not refuse it (an install replaces it).
[[nodiscard]] Result<std::shared_ptr<MountedPack>> prepare_mount(VelmoraDB& e, const std::string& path,
                                                                 const MountOptions& opts, bool replacing);
// Appends `pack` under the exclusive lock. PackAlreadyMounted when an entry of its id is there,
// unless `replacing`, in which case that entry is swapped out in the same lock section.
[[nodiscard]] Status publish_mount(VelmoraDB& e, std::shared_ptr<MountedPack> pack, bool replacing);

}  // namespace velmoradb
