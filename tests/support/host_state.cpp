/*
 * Takes a snapshot of what the host holds (descriptors, standard streams, children and unreaped
 * ones) through the platform probes, and turns two snapshots into one report line per difference.
 * The constructor fills every field at once; changesSince compares field by field and, for
 * descriptors, names those added and those gone by filtering each list against the other.
 */
#include "host_state.h"

#include <algorithm>

namespace kivtest {

namespace {
// Keeps the order of all and drops each value found in these, e.g. all {3,4,7} and these {4} give
// {3,7}.
std::vector<int> without(const std::vector<int> &all, const std::vector<int> &these) {
    std::vector<int> rest;
    for (int v : all)
        if (std::find(these.begin(), these.end(), v) == these.end()) rest.push_back(v);
    return rest;
}
}  // namespace

HostState::HostState()
    : descriptors(heldDescriptors()),
      descriptorCount(openDescriptorCount()),
      streams(standardStreams()),
      children(childProcesses()),
      zombies(zombieChildren()) {}

std::string HostState::changesSince(const HostState &before) const {
    std::string changes;
    // Either the list or the count differing produces the line, since they come from separate
    // probe calls.
    if (descriptors != before.descriptors || descriptorCount != before.descriptorCount) {
        changes += "open descriptors: " + std::to_string(descriptorCount) + " now, " +
                   std::to_string(before.descriptorCount) + " before; new: " +
                   describeHeld(without(descriptors, before.descriptors)) +
                   "; gone: " + describeHeld(without(before.descriptors, descriptors)) + "\n";
    }
    if (streams != before.streams) changes += "standard streams: " + streams + "now, " + before.streams + "before\n";
    if (children != before.children)
        changes += "children: " + describeProcesses(children) + " now, " + describeProcesses(before.children) +
                   " before\n";
    if (zombies != before.zombies)
        changes += "unreaped children: " + std::to_string(zombies) + " now, " + std::to_string(before.zombies) +
                   " before\n";
    return changes;
}

}  // namespace kivtest
