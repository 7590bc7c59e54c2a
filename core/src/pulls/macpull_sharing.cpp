/*
 * Finds attachment files with equal contents across the pulls and turns their paths into hard
 * links to one inode, the keeper's. A pass narrows the candidates by size, then by SHA-256, and
 * compares bytes before it replaces a file; the resulting groups go into a JSON record in the pull
 * root. That record carries the state between calls: a pass reads its switch and pull names to
 * decide whether to run, while the check and the undo work from its groups instead of searching
 * the pulls again.
 */
#include "pulls/macpull_sharing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>

#include "common/display.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/store_file.hpp"
#include "foundation/snapshot_files.hpp"
#include "pulls/macpull_copy.hpp"
#include "platform/platform.hpp"

namespace tk_core::macpull {

namespace fs = std::filesystem;

namespace {

json::Result<SharedFile> read_shared_file(const json::Value& v) {
    SharedFile f;
    const json::Field fields[] = {
        json::required_field("sha256", f.sha256, json::read_string),
        json::required_field("size", f.size, json::read_u64),
        json::required_field("paths", f.paths, [](const json::Value& x) { return json::read_list(x, json::read_string); }),
    };
    if (auto r = json::read_record(v, "struct SharedFile", fields); !r) return std::unexpected(r.error());
    return f;
}

// A name of our own beside the file, made unique by process and counter; link()
// and O_EXCL refuse an existing name, so no attachment is ever replaced by it.
fs::path temp_beside(const fs::path& file) {
    // Atomic, so threads of this process that call at once still get different names. The name
    // lies in the file's own folder, which keeps the later rename within one directory.
    static std::atomic<std::uint64_t> counter{0};
    return file.parent_path() / fmt::format(".tk-share-{}-{}", platform::current_pid(), counter++);
}

// Sorted because list() gives the newest first while the record keeps names ascending; share_files
// compares the two vectors with ==, which depends on order.
std::vector<std::string> pull_names(const fs::path& pull_root) {
    std::vector<std::string> names;
    for (const auto& p : list(pull_root)) names.push_back(display::path(p.dir.filename()));
    std::sort(names.begin(), names.end());
    return names;
}

struct Candidate {
    fs::path path;
    ino_t inode;
};

// Path order component by component, then inode.
bool keeper_order(const Candidate& a, const Candidate& b) {
    // Compares whole components, so "p/x" comes before "p-2/x", although as plain text '-' sorts
    // before '/'. The choice of keeper thus does not depend on the order in which the pulls were
    // listed.
    if (a.path != b.path) return a.path < b.path;
    return a.inode < b.inode;
}

std::map<std::uint64_t, std::vector<Candidate>> candidates_by_size(const fs::path& pull_root) {
    std::map<std::uint64_t, std::vector<Candidate>> by_size;
    for (const auto& pull : list(pull_root)) {
        walk(pull.dir / "Attachments", [&](const fs::path& p) {
            struct stat st {};
            // Empty files are left out, as sharing them would save no bytes. Size is the first
            // sieve because it needs no reading of contents: files of different sizes cannot be
            // equal.
            if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
            by_size[static_cast<std::uint64_t>(st.st_size)].push_back({p, st.st_ino});
        });
    }
    return by_size;
}

// Replaces `file` by a hard link to `keeper` when their bytes are the same.
bool link_to_keeper(const fs::path& keeper, const fs::path& file) {
    // Compared again although the hashes matched, so a file that changed or became unreadable
    // since it was hashed keeps its own copy.
    if (!same_bytes(keeper, file)) return false;
    const fs::path temp = temp_beside(file);
    std::error_code ec;
    // A hard link cannot be created over an existing name, so it is made under the temporary name
    // and then renamed over the file. The path names either the old file or the keeper throughout,
    // and a failure leaves the old file in place.
    fs::create_hard_link(keeper, temp, ec);
    if (ec) return false;
    fs::rename(temp, file, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

std::string relative_text(const fs::path& p, const fs::path& root) {
    return p.lexically_relative(root).generic_string();
}

}  // namespace

json::Value to_json(const SharedRecord& record) {
    json::Value files = json::Value::array();
    for (const auto& f : record.files) {
        json::Value v = json::Value::object();
        v["sha256"] = f.sha256;
        v["size"] = f.size;
        v["paths"] = f.paths;
        files.push_back(std::move(v));
    }
    json::Value v = json::Value::object();
    v["enabled"] = record.enabled;
    v["pulls"] = record.pulls;
    v["files"] = std::move(files);
    return v;
}

json::Result<SharedRecord> read_shared_record(const json::Value& v) {
    SharedRecord r;
    const json::Field fields[] = {
        json::default_field("enabled", r.enabled, json::read_bool),
        json::default_field("pulls", r.pulls, [](const json::Value& x) { return json::read_list(x, json::read_string); }),
        json::default_field("files", r.files, [](const json::Value& x) { return json::read_list(x, read_shared_file); }),
    };
    if (auto s = json::read_record(v, "struct SharedRecord", fields); !s) return std::unexpected(s.error());
    return r;
}

json::Value to_json(const SharedCheck& check) {
    json::Value v = json::Value::object();
    v["checked"] = check.checked;
    v["damaged"] = check.damaged;
    return v;
}

SharedRecord SharedRecord::load(const fs::path& pull_root) {
    return json::read_file_opt(pull_root / shared_file_name, read_shared_record).value_or(SharedRecord{});
}

void SharedRecord::save(const fs::path& pull_root) const {
    std::error_code ec;
    if (!fs::is_directory(pull_root, ec)) return;
    (void)store_file::write_replacing(pull_root / shared_file_name, json::dump(to_json(*this)));
}

std::uint64_t share_files(const fs::path& pull_root) {
    SharedRecord record = SharedRecord::load(pull_root);
    std::vector<std::string> names = pull_names(pull_root);
    // Both vectors are ascending, so equality means the same set of pull names. Attachments
    // changed inside an already recorded pull do not start a new pass.
    if (!record.enabled || names == record.pulls) return 0;

    std::uint64_t saved = 0;
    std::vector<SharedFile> shared;
    for (auto& [size, group] : candidates_by_size(pull_root)) {
        if (group.size() < 2) continue;
        std::unordered_map<ino_t, std::string> hash_of_inode;
        std::map<std::string, std::vector<Candidate>> by_hash;
        for (const auto& c : group) {
            // Paths already linked together share an inode, so their contents are read once: five
            // names of one inode cost one hash. A file that cannot be hashed is left out of the
            // groups.
            auto known = hash_of_inode.find(c.inode);
            if (known == hash_of_inode.end()) {
                auto h = hashing::sha256_path(c.path);
                if (!h) continue;
                known = hash_of_inode.emplace(c.inode, h->sha256).first;
            }
            by_hash[known->second].push_back(c);
        }
        for (auto& [hash, files] : by_hash) {
            if (files.size() < 2) continue;
            std::sort(files.begin(), files.end(), keeper_order);
            const Candidate& keeper = files.front();
            SharedFile entry{hash, size, {relative_text(keeper.path, pull_root)}};
            for (std::size_t i = 1; i < files.size(); ++i) {
                // A path already on the keeper's inode, perhaps linked by an earlier pass, is
                // listed but adds nothing to the saved bytes. With three separate 1000-byte files,
                // two are replaced and 2000 is added.
                bool shares = files[i].inode == keeper.inode;
                if (!shares && link_to_keeper(keeper.path, files[i].path)) {
                    shares = true;
                    saved += size;
                }
                if (shares) entry.paths.push_back(relative_text(files[i].path, pull_root));
            }
            // If no other path could be linked, the entry holds just the keeper and is dropped,
            // since nothing is shared.
            if (entry.paths.size() >= 2) shared.push_back(std::move(entry));
        }
    }
    // The groups were gathered by size first, so they need sorting to reach the record's order by
    // hash.
    std::sort(shared.begin(), shared.end(), [](const SharedFile& a, const SharedFile& b) { return a.sha256 < b.sha256; });
    record.files = std::move(shared);
    record.pulls = std::move(names);
    record.save(pull_root);
    return saved;
}

SharedCheck check_shared(const fs::path& pull_root) {
    SharedCheck check;
    for (const auto& entry : SharedRecord::load(pull_root).files) {
        ++check.checked;
        if (entry.paths.empty()) continue;
        // Hashing the first path is enough, because the others were links to the same inode when
        // recorded. A keeper that cannot be read counts as damaged too.
        auto h = hashing::sha256_path(pull_root / entry.paths.front());
        if (!h || h->sha256 != entry.sha256)
            check.damaged.insert(check.damaged.end(), entry.paths.begin(), entry.paths.end());
    }
    return check;
}

std::expected<std::uint64_t, library::Error> unshare_files(const fs::path& pull_root) {
    SharedRecord record = SharedRecord::load(pull_root);
    record.enabled = false;
    std::uint64_t copied = 0;
    for (const auto& entry : record.files) {
        // Starts at 1: the keeper stays on the old inode, and the other paths move off it one by
        // one.
        for (std::size_t i = 1; i < entry.paths.size(); ++i) {
            const fs::path file = pull_root / entry.paths[i];
            const fs::path temp = temp_beside(file);
            // Copied to a new file first, because writing through the path itself would change the
            // inode that all the links share. The rename then detaches this one name.
            auto n = copy_regular_file(file, temp);
            if (!n) return std::unexpected(library::Error::from_io(n.error()));
            std::error_code ec;
            fs::rename(temp, file, ec);
            if (ec) {
                fs::remove(temp, ec);
                return std::unexpected(library::Error::from_io(ec));
            }
            copied += entry.size;
        }
    }
    // Reached only when every path has its own copy; an earlier return skips the save, so the
    // groups stay on record.
    record.files.clear();
    record.pulls.clear();
    record.save(pull_root);
    return copied;
}

void enable_sharing(const fs::path& pull_root) {
    SharedRecord record = SharedRecord::load(pull_root);
    record.enabled = true;
    // An empty list differs from the names of any existing pulls, so share_files does not return
    // early. With no pulls at all the lists are equal, and there is nothing to share.
    record.pulls.clear();
    record.save(pull_root);
}

}  // namespace tk_core::macpull
