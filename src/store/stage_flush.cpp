// Durability of a stage before its rename.
#include <set>

#include "store/store.hpp"

namespace kelvaris::update::detail {

StageFlush::StageFlush(const fs::path& stage, std::size_t files) : stage_(stage) {
    if (files > fileByFileLimit)
        whole_.emplace(stage);  // opened before the first write, so it answers for all
    else
        files_.resize(files);
}

void StageFlush::keep(std::size_t index, std::optional<platform::File> file) {
    if (!whole_ && index < files_.size()) files_[index] = std::move(file);
}

void StageFlush::flush(const Manifest& m) {
    if (whole_) {
        whole_->flush();
        return;
    }
    // The files through the descriptors that wrote them: a failed write-back
    // of their data is reported here, never lost with a closed descriptor.
    for (std::optional<platform::File>& file : files_) {
        require(file.has_value(), "file_flush");
        file->flush();
    }
    // Then every directory that received an entry, the stage itself included.
    std::set<std::string> directories{""};
    for (const Entry& e : m.files())
        for (std::size_t slash = e.path.find('/'); slash != std::string::npos;
             slash = e.path.find('/', slash + 1))
            directories.insert(e.path.substr(0, slash));
    for (const std::string& directory : directories)
        platform::flushDirectory(directory.empty() ? stage_ : stage_ / directory);
}

}  // namespace kelvaris::update::detail
