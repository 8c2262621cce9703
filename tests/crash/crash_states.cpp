/*
 * Turns a recorded list of file-system operations into the distinct trees a power cut could leave.
 * crashStates picks the cuts, asks durable which earlier operations must have survived each one,
 * and replays those plus chosen subsets of the rest on a copy of the starting tree built by
 * Tree::of. Tree::apply carries out one operation and tolerates the loss of earlier ones, so
 * operations can be left out freely but must still be applied in recorded order. fingerprint
 * removes duplicate trees, materialise writes a tree out as real files, and describe words an
 * operation for a trace.
 */
#include "crash/crash_states.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace kelvaris::testing::crash {

namespace fs = std::filesystem;

namespace {

// Tree::of creates this node itself, and fingerprint and materialise start from it, so an
// operation directly in the base directory has to carry this number as its directory.
constexpr std::uint64_t baseNode = 1;

// How an operation is treated at a cut: Data can be lost separately from the changes around it,
// Name goes through the journal in the Ordered model, and Flush makes others durable and marks a
// cut.
enum class Kind { Name, Data, Flush };

Kind kindOf(Change change) {
    switch (change) {
        case Change::Write:
            return Kind::Data;
        case Change::FlushFile:
        case Change::FlushDirectory:
        case Change::FlushAll:
            return Kind::Flush;
        // Besides real name changes, SetMode and Resize land here, because the journal carries
        // them too. A newly added Change value would also count as a name change until it gets its
        // own case.
        default:
            return Kind::Name;
    }
}

// Compares the node as well as the name: when earlier operations are lost, a name may still exist
// but belong to another file.
bool has(const std::map<std::string, std::uint64_t>& entries, const std::string& name,
         std::uint64_t node) {
    const auto found = entries.find(name);
    return found != entries.end() && found->second == node;
}

// Whether operation i (issued before the cut at p) is on disk whatever else
// was lost: a later flush that covers it.
std::vector<bool> durable(const std::vector<Operation>& ops, std::size_t p, Model model) {
    // Covers operations 0 to p - 1, so a flush at index p counts as not done. Example for p = 3
    // with create (node 5 in directory 1), write to 5, flush of file 5: PerObject keeps the write
    // and the flush but not the create, as directory 1 was not flushed; Ordered keeps all three.
    std::vector<bool> kept(p, false);
    // Walking backwards: what the flushes seen so far (later ones) cover.
    bool journal = false;  // Ordered: a later flush commits every name change
    bool everything = false;
    std::set<std::uint64_t> flushed;
    // The test reads i before lowering it, so the loop visits p - 1 down to 0 and does nothing for
    // p = 0 without the unsigned index wrapping.
    for (std::size_t i = p; i-- > 0;) {
        const Operation& op = ops[i];
        const Kind kind = kindOf(op.change);
        if (kind == Kind::Flush) {
            // Set by every kind of flush but read in the Ordered branches alone; PerObject goes by
            // the flushed nodes and by everything.
            journal = true;
            if (op.change == Change::FlushAll) everything = true;
            else flushed.insert(op.node);
            // Marking flushes as kept keeps them out of the lists of uncertain changes in
            // crashStates; applying one does nothing.
            kept[i] = true;
            continue;
        }
        if (everything) {
            kept[i] = true;
            continue;
        }
        // This has to come before the name rules below: a write, mode or size belongs to op.node,
        // not to a directory. The Kind::Name test lets mode and size follow the journal while a
        // write still needs its own file's flush or a FlushAll.
        if (kind == Kind::Data || op.change == Change::SetMode || op.change == Change::Resize) {
            // A file's data, size and mode go with its own flush; in the
            // journal, a size or mode goes with any flush.
            kept[i] = flushed.contains(op.node) ||
                      (model == Model::Ordered && kind == Kind::Name && journal);
            continue;
        }
        if (model == Model::Ordered) {
            kept[i] = journal;
            continue;
        }
        // A name belongs to its directory; a rename's to the one it moves into.
        const bool moved = op.change == Change::Rename || op.change == Change::Exchange;
        // For a rename from directory 1 into directory 4, a later flush of 4 makes it durable and
        // a flush of 1 alone does not.
        kept[i] = flushed.contains(moved ? op.toDir : op.dir);
    }
    return kept;
}

}  // namespace

Tree Tree::of(const std::vector<recorder::Entry>& before) {
    Tree tree;
    tree.nodes[baseNode].directory = true;
    // The entries are listed a directory before what it holds.
    std::map<std::string, std::uint64_t> byPath{{"", baseNode}};
    for (const recorder::Entry& entry : before) {
        const std::size_t slash = entry.path.rfind('/');
        const std::string above = slash == std::string::npos ? "" : entry.path.substr(0, slash);
        const std::string name =
            slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
        // Both lookups use at, so an entry listed before its parent throws instead of creating a
        // stray node. For "releases/x" the parent is "releases" and the name "x"; a path without a
        // slash goes into the base.
        tree.nodes.at(byPath.at(above)).entries[name] = entry.node;
        Node& node = tree.nodes[entry.node];
        node.directory = entry.directory;
        node.mode = entry.mode;
        // Two paths with the same node number are hard links and share one Node, so bytes already
        // filled in by the first path are left alone.
        if (!entry.directory && node.bytes.empty()) node.bytes = entry.bytes;
        byPath[entry.path] = entry.node;
    }
    return tree;
}

void Tree::apply(const Operation& op) {
    // A file or directory exists from its making whatever became of its
    // names: on disk a name reaches the file it was given to, even where the
    // name it had before never reached the disk. A name is only added to a
    // directory that exists, and only taken away where it names the node.
    const auto in = [&](std::uint64_t id) -> Node* {
        // Gives null for an unknown node and for one that is a file; callers then skip that half
        // of the change.
        const auto found = nodes.find(id);
        return found != nodes.end() && found->second.directory ? &found->second : nullptr;
    };
    const auto drop = [&](std::uint64_t dir, const std::string& name, std::uint64_t node) {
        if (Node* d = in(dir); d && has(d->entries, name, node)) d->entries.erase(name);
    };
    switch (op.change) {
        case Change::Create:
        case Change::MakeDirectory:
            // crashStates may already have made this node, and making it again would reset it, so
            // only the name is added then. An occupied name keeps its present owner.
            if (!nodes.contains(op.node)) made(op);
            if (Node* d = in(op.dir); d && !d->entries.contains(op.name))
                d->entries[op.name] = op.node;
            return;
        case Change::Link:
            if (Node* d = in(op.dir); d && nodes.contains(op.node) && !d->entries.contains(op.name))
                d->entries[op.name] = op.node;
            return;
        case Change::Rename: {
            if (!nodes.contains(op.node)) return;
            Node* to = in(op.toDir);
            // A directory replaced by a rename must be empty, as on disk.
            if (to) {
                // Returns before either name is touched, so a refused rename leaves the tree as it
                // was. This arises when the removals that emptied the target directory were lost.
                if (const auto there = to->entries.find(op.toName);
                    there != to->entries.end() && there->second != op.node &&
                    nodes.at(there->second).directory && !nodes.at(there->second).entries.empty())
                    return;
            }
            // The old name goes before the new one is set; the other way round, a rename onto the
            // same name would erase the entry it had just written. If the target directory is not
            // in the tree, just the old name disappears.
            drop(op.dir, op.name, op.node);
            if (to) to->entries[op.toName] = op.node;
            return;
        }
        case Change::Exchange: {
            if (!nodes.contains(op.node) || !nodes.contains(op.other)) return;
            Node* from = in(op.dir);
            Node* to = in(op.toDir);
            // Both names are set without looking at what they hold, so the swap takes effect even
            // where an earlier change to one of them was lost.
            if (from) from->entries[op.name] = op.other;
            if (to) to->entries[op.toName] = op.node;
            return;
        }
        case Change::Remove:
            // Just the name goes. The node stays in nodes, so other hard links and later writes to
            // the file still find it.
            drop(op.dir, op.name, op.node);
            return;
        case Change::RemoveDirectory:
            // Emptiness is judged in this tree: if the removal of a file inside was lost, the
            // directory stays too.
            if (const auto node = nodes.find(op.node);
                node != nodes.end() && node->second.entries.empty())
                drop(op.dir, op.name, op.node);
            return;
        case Change::SetMode:
            if (const auto node = nodes.find(op.node); node != nodes.end())
                node->second.mode = op.mode;
            return;
        case Change::Resize:
            if (const auto node = nodes.find(op.node); node != nodes.end())
                node->second.bytes.resize(static_cast<std::size_t>(op.size), '\0');
            return;
        case Change::Write:
            if (const auto node = nodes.find(op.node); node != nodes.end()) {
                std::string& bytes = node->second.bytes;
                const std::size_t end = static_cast<std::size_t>(op.offset) + op.bytes.size();
                // Writing 2 bytes at offset 5 into a 3-byte file gives end = 7, with zeros at 3
                // and 4. This also covers a lost write or resize that should have made the file
                // longer; a file already longer keeps its tail.
                if (bytes.size() < end) bytes.resize(end, '\0');
                std::copy(op.bytes.begin(), op.bytes.end(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(op.offset));
            }
            return;
        case Change::FlushFile:
        case Change::FlushDirectory:
        case Change::FlushAll:
            return;
    }
}

void Tree::made(const Operation& op) {
    // Replaces whatever the node held with an empty one, so it must run before any operation that
    // fills the node.
    nodes[op.node] = Node{.directory = op.change == Change::MakeDirectory, .mode = op.mode};
}

std::string Tree::fingerprint() const {
    std::ostringstream text;
    // Maps each file to the first path it was met under. A later path prints " = " and that path,
    // which tells two hard links from two files with equal contents. The entries are sorted by
    // name, so the first path does not depend on the order of the operations.
    std::map<std::uint64_t, std::string> first;
    const std::function<void(std::uint64_t, const std::string&)> visit =
        [&](std::uint64_t id, const std::string& path) {
            for (const auto& [name, child] : nodes.at(id).entries) {
                const std::string at = path + "/" + name;
                const Node& node = nodes.at(child);
                text << at << ' ' << (node.directory ? 'd' : 'f') << ' ' << std::oct << node.mode
                     << std::dec;
                if (!node.directory) {
                    const auto [seen, fresh] = first.emplace(child, at);
                    if (fresh)
                        text << ' ' << node.bytes.size() << ' '
                             << std::hash<std::string_view>{}(node.bytes);
                    else
                        text << " = " << seen->second;
                }
                text << '\n';
                if (node.directory) visit(child, at);
            }
        };
    // Nodes that no path reaches are not printed, so trees that differ only in unnamed files count
    // as one state.
    visit(baseNode, "");
    return text.str();
}

void Tree::materialise(const fs::path& where) const {
    std::map<std::uint64_t, fs::path> made;
    const std::function<void(std::uint64_t, const fs::path&)> visit = [&](std::uint64_t id,
                                                                         const fs::path& at) {
        for (const auto& [name, child] : nodes.at(id).entries) {
            const fs::path path = at / name;
            const Node& node = nodes.at(child);
            if (node.directory) {
                fs::create_directory(path);
                visit(child, path);
            } else if (const auto seen = made.find(child); seen != made.end()) {
                // The mode belongs to the file and was set with its first name, hence the continue
                // past the permissions call.
                fs::create_hard_link(seen->second, path);
                continue;
            } else {
                std::ofstream out(path, std::ios::binary);
                out.write(node.bytes.data(), static_cast<std::streamsize>(node.bytes.size()));
                if (!out) throw std::runtime_error("materialise: " + path.string());
                made.emplace(child, path);
            }
            // The mode last: a read-only directory is filled first.
            fs::permissions(path, static_cast<fs::perms>(node.mode), fs::perm_options::replace);
        }
    };
    visit(baseNode, where);
}

std::vector<CrashState> crashStates(const std::vector<recorder::Entry>& before,
                                    const std::vector<Operation>& ops, Model model,
                                    std::size_t limit, std::uint64_t seed) {
    const Tree initial = Tree::of(before);
    std::mt19937_64 random(seed);
    std::vector<CrashState> states;
    std::set<std::string> seen;

    // Cuts: just before each flush returns (everything before it issued, the
    // flush not done) and after the last operation.
    std::vector<std::size_t> cuts{0};
    for (std::size_t i = 0; i < ops.size(); ++i)
        if (kindOf(ops[i].change) == Kind::Flush) cuts.push_back(i);
    cuts.push_back(ops.size());

    const auto build = [&](std::size_t p, const std::vector<bool>& chosen, std::string kept) {
        Tree tree = initial;
        // Every file and directory made before the cut exists on disk, named
        // or not: what was lost of a making is its name.
        for (std::size_t i = 0; i < p; ++i)
            if (!chosen[i] &&
                (ops[i].change == Change::Create || ops[i].change == Change::MakeDirectory))
                tree.made(ops[i]);
        for (std::size_t i = 0; i < p; ++i)
            if (chosen[i]) tree.apply(ops[i]);
        // The first description that leads to a tree is the one kept; later choices with the same
        // result are dropped.
        if (seen.insert(tree.fingerprint()).second)
            states.push_back({.point = p, .kept = std::move(kept), .tree = std::move(tree)});
    };

    for (const std::size_t p : cuts) {
        const std::vector<bool> sure = durable(ops, p, model);
        std::vector<std::size_t> names;  // unflushed name changes
        std::vector<std::size_t> data;   // unflushed writes
        for (std::size_t i = 0; i < p; ++i) {
            if (sure[i]) continue;
            (kindOf(ops[i].change) == Kind::Data ? data : names).push_back(i);
        }
        // Starts from the durable operations and asks keep about the others alone, so no choice
        // below can lose a flushed change.
        const auto with = [&](const std::function<bool(std::size_t)>& keep) {
            std::vector<bool> chosen = sure;
            for (std::size_t i = 0; i < p; ++i)
                if (!sure[i] && keep(i)) chosen[i] = true;
            return chosen;
        };
        const auto coin = [&] {
            std::vector<bool> heads(p);
            for (std::size_t i = 0; i < p; ++i) heads[i] = random() & 1;
            return heads;
        };
        const std::string at = "cut before operation " + std::to_string(p);
        if (model == Model::Ordered) {
            // A prefix of the name changes, with none, all, those made before
            // the prefix's end (everything in order) or any of the writes.
            for (std::size_t k = 0; k <= names.size(); ++k) {
                // Index of the first name change left out, or p when all are in. With name changes
                // at 2, 5 and 7 and p = 9, k = 1 gives end = 5 and keeps 2, while k = 3 gives end
                // = 9 and keeps all three.
                const std::size_t end = k < names.size() ? names[k] : p;
                const auto inPrefix = [&](std::size_t i) {
                    return kindOf(ops[i].change) != Kind::Data && i < end;
                };
                const std::string prefix =
                    at + ", first " + std::to_string(k) + " of " +
                    std::to_string(names.size()) + " unflushed name changes";
                // Gives files that have their final name but lack their unflushed contents.
                build(p, with(inPrefix), prefix + ", no unflushed data");
                // With the numbers above and writes at 3 and 6, k = 1 keeps 2 and 3; the next call
                // keeps 6 as well, although it was issued after the first lost name change.
                build(p, with([&](std::size_t i) { return i < end; }), prefix + ", data in order");
                build(p, with([&](std::size_t i) { return inPrefix(i) || kindOf(ops[i].change) == Kind::Data; }),
                      prefix + ", all unflushed data");
                const std::vector<bool> heads = coin();
                build(p, with([&](std::size_t i) {
                          return inPrefix(i) || (kindOf(ops[i].change) == Kind::Data && heads[i]);
                      }),
                      prefix + ", some unflushed data");
            }
        } else {
            // Independent changes allow 2 to the power n subsets, so a selection is tried: the two
            // extremes, three per name change and two random draws. Three unflushed name changes
            // give 2 + 9 + 2 = 13 attempts per cut.
            build(p, with([](std::size_t) { return false; }), at + ", nothing unflushed");
            build(p, with([](std::size_t) { return true; }), at + ", everything");
            for (const std::size_t n : names) {
                // One lost name change with everything later kept; this finds steps that rely on
                // an earlier name without flushing its directory.
                build(p, with([&](std::size_t i) { return i != n; }),
                      at + ", all but operation " + std::to_string(n));
                // The reverse case: one name change overtakes all other unflushed work, including
                // the writes to the file it names.
                build(p, with([&](std::size_t i) { return i == n; }),
                      at + ", only operation " + std::to_string(n));
                build(p, with([&](std::size_t i) { return i < n; }),
                      at + ", everything before operation " + std::to_string(n));
            }
            for (int draw = 0; draw < 2; ++draw) {
                const std::vector<bool> heads = coin();
                build(p, with([&](std::size_t i) { return heads[i]; }), at + ", a random part");
            }
        }
    }

    // A limit of 0 or 1 leaves the list whole, since limit - 2 below would wrap around.
    if (states.size() > limit && limit >= 2) {
        // The first and the last stay; the rest are drawn.
        std::vector<CrashState> middle(std::make_move_iterator(states.begin() + 1),
                                       std::make_move_iterator(states.end() - 1));
        CrashState first = std::move(states.front());
        CrashState last = std::move(states.back());
        std::shuffle(middle.begin(), middle.end(), random);
        // There are more than limit - 2 states in the middle here, so this can only shrink the
        // list. With 300 states and a limit of 12, 10 of 298 remain.
        middle.resize(limit - 2);
        // Restores the order of the cuts after the shuffle; states of the same cut may come in any
        // order.
        std::sort(middle.begin(), middle.end(),
                  [](const CrashState& a, const CrashState& b) { return a.point < b.point; });
        states.clear();
        states.push_back(std::move(first));
        for (CrashState& s : middle) states.push_back(std::move(s));
        states.push_back(std::move(last));
    }
    return states;
}

// Directories appear as node numbers, as in "#4/name", because an operation records no full path.
std::string describe(const Operation& op) {
    std::ostringstream text;
    const auto entry = [&](std::uint64_t dir, const std::string& name) {
        text << '#' << dir << '/' << name;
    };
    switch (op.change) {
        case Change::Create: text << "create "; entry(op.dir, op.name); break;
        case Change::MakeDirectory: text << "mkdir "; entry(op.dir, op.name); break;
        case Change::Link: text << "link "; entry(op.dir, op.name); break;
        case Change::Rename: text << "rename "; entry(op.dir, op.name); text << " -> "; entry(op.toDir, op.toName); break;
        case Change::Exchange: text << "exchange "; entry(op.dir, op.name); text << " <-> "; entry(op.toDir, op.toName); break;
        case Change::Remove: text << "unlink "; entry(op.dir, op.name); break;
        case Change::RemoveDirectory: text << "rmdir "; entry(op.dir, op.name); break;
        // The stream goes back to decimal, or the node number added at the end would print in
        // octal.
        case Change::SetMode: text << "chmod " << std::oct << op.mode << std::dec; break;
        case Change::Resize: text << "resize " << op.size; break;
        case Change::Write: text << "write " << op.bytes.size() << " at " << op.offset; break;
        case Change::FlushFile: text << "fsync file"; break;
        case Change::FlushDirectory: text << "fsync directory"; break;
        case Change::FlushAll: text << "syncfs"; break;
    }
    text << " (node " << op.node << ')';
    return text.str();
}

}  // namespace kelvaris::testing::crash
