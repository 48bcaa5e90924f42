/*
 * Keeps the simulated phones and real MTP peers that the bus service hosts, and carries out the
 * text commands that plug, unplug and disturb them. run is the entry point for commands: it takes
 * m_mutex, marks phones that vanished from the bus as unplugged, and hands the words to runLocked.
 * runLocked dispatches on the first word to the *Locked helpers, which expect m_mutex to be held
 * and report every refusal by throwing DescriptionError. plug, phone and names take the lock
 * themselves. Each Device holds its parsed DeviceDescription together with either a
 * SimulatedPhone, which this class plugs through plugPhone, or a RealPeer, which keeps track of
 * its own place on the bus.
 */
#include "simulation/service/ServiceDevices.h"

#include "Corvane/wire/PTPEventCode.h"
#include "simulation/DemoPhone.h"
#include "simulation/PhoneUSBFunction.h"
#include "simulation/peer/RealPeer.h"
#include "simulation/peer/RealPeerError.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

namespace simulation {

namespace {

std::string hex(std::uint64_t value) {
    // 24 bytes hold "0x", up to 16 hex digits and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::optional<usb::Status> statusNamed(std::string_view text) {
    // Tries every integer from notFound up to error as a usb::Status and compares usb::name of
    // each with the text, so a name must match exactly as usb::name spells it.
    for (auto value = static_cast<int>(usb::Status::notFound); value <= static_cast<int>(usb::Status::error);
         ++value) {
        if (usb::name(static_cast<usb::Status>(value)) == text) {
            return static_cast<usb::Status>(value);
        }
    }
    return std::nullopt;
}

std::uint64_t numberArgument(std::string_view text, std::string_view what) {
    // Unlike the readers in DeviceDescription, this one sets no upper bound; each caller checks
    // its own range.
    const auto value = parseUnsigned(text);
    if (!value) {
        throw DescriptionError(std::string(what) + " \"" + std::string(text) + "\" is not a number");
    }
    return *value;
}

/// A size in bytes, with an optional K, M or G for binary kilo, mega and giga, up to 4 GiB.
std::uint64_t parseSize(std::string_view text) {
    unsigned shift = 0;
    const std::string whole(text);
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
        shift = text.back() == 'K' ? 10 : text.back() == 'M' ? 20 : 30;
        text.remove_suffix(1);
    }
    const auto value = parseUnsigned(text);
    // The limit is 4 GiB in the unit given, computed as (4 << 30) >> shift: 4194304 with K, 4 with
    // G. So "4G" passes while "5G" or "4194305K" throw, and the message quotes whole, the text as
    // written with its suffix.
    if (!value || *value > (std::uint64_t{4} << 30 >> shift)) {
        throw DescriptionError("size=" + whole + " is not a size up to 4G");
    }
    return *value << shift;
}

/// The key=value settings after a command's fixed words; any other word, or another key, is refused.
std::map<std::string, std::string, std::less<>> settings(const busservice::CommandWords& words,
                                                         std::size_t from,
                                                         std::initializer_list<std::string_view> keys) {
    std::map<std::string, std::string, std::less<>> found;
    for (std::size_t index = from; index < words.size(); ++index) {
        const std::string_view word = words[index];
        const auto equals = word.find('=');
        const auto key = word.substr(0, equals);
        // A word without '=', or whose key is not in keys, is refused whole. A key given twice
        // keeps its last value, so "fault S stall count=2 count=5" yields count=5.
        if (equals == std::string_view::npos || std::ranges::find(keys, key) == keys.end()) {
            throw DescriptionError("unknown setting \"" + std::string(word) + "\"");
        }
        found.insert_or_assign(std::string(key), std::string(word.substr(equals + 1)));
    }
    return found;
}

std::string valueOr(const std::map<std::string, std::string, std::less<>>& values, std::string_view key,
                    std::string fallback) {
    // fallback is used only when the key is absent; a key present with an empty value returns the
    // empty string.
    const auto found = values.find(key);
    return found == values.end() ? std::move(fallback) : found->second;
}

void requireWords(const busservice::CommandWords& words, std::size_t count, std::string_view usage) {
    // Only a minimum is checked; extra words are left to the caller, which passes them to settings
    // or joins them.
    if (words.size() < count) {
        throw DescriptionError("usage: " + std::string(usage));
    }
}

} // namespace

struct ServiceDevices::Device {
    DeviceDescription description;
    std::string serialNumber;
    std::string name; // what the commands call it: its serial number, unless another device has that one
    std::shared_ptr<SimulatedPhone> phone; // a phone's
    std::unique_ptr<RealPeer> peer;        // a peer's
    std::optional<PluggedDevice> plugged;  // a phone's place on the bus while plugged

    // A peer knows its own place on the bus, so both accessors ask it; a phone's place is the
    // plugged field that connectLocked and disconnectLocked set.
    bool isPlugged() const { return peer ? peer->plugged().has_value() : plugged.has_value(); }
    std::optional<PluggedDevice> place() const { return peer ? peer->plugged() : plugged; }
};

ServiceDevices::ServiceDevices(std::shared_ptr<SimulatedBus> bus) : m_bus(std::move(bus)) {}

ServiceDevices::~ServiceDevices() {
    // Holding the lock makes the destructor wait for any command still running before the devices
    // are destroyed.
    std::lock_guard guard(m_mutex);
    // Peers first: each takes its device off the bus and stops its program.
    m_devices.clear();
}

std::string_view ServiceDevices::commandHelp() {
    // runLocked returns this text for help or an empty command.
    return "plug phone|peer [serial=S] [product=P] [vendor=V] [vendor-id=N] [product-id=N]\n"
           "     [interface=still-image|vendor-mtp] [adb=yes|no] [mode=file-transfer|charge-only]\n"
           "     [access=yes|no] [video-size=N[K|M|G]] [speed=MB/s] [turnaround=ms]\n"
           "     [events=all|none|object-added,object-removed,object-info-changed,...]\n"
           "                          plug a phone with the sample tree, or a real MTP responder\n"
           "                          a second device of a serial number already here is SERIAL#2\n"
           "unplug SERIAL             pull the device out, whatever it is doing\n"
           "replug SERIAL             put an unplugged device back, with what it held\n"
           "mode SERIAL file-transfer|charge-only\n"
           "                          switch the phone's USB mode; it re-enumerates\n"
           "access SERIAL yes|no      whether the phone lets the computer see its files\n"
           "fault SERIAL timeout|stall|disconnect|STATUS [endpoint=N] [count=N]\n"
           "                          fail the next transfers on an endpoint (default the bulk IN 0x81)\n"
           "refuse-open SERIAL STATUS [count=N]\n"
           "                          fail the next opens of the MTP interface\n"
           "hold SERIAL PID NAME      another process holds the MTP interface (\"hold S 312 ptpcamerad\")\n"
           "release SERIAL            that process lets go\n"
           "add SERIAL PATH [size=N[K|M|G]] [event=yes|no]\n"
           "                          the phone's user adds a file (folders on the way too), and the\n"
           "                          phone announces it if it sends that event, unless event=no\n"
           "remove SERIAL PATH [event=yes|no]\n"
           "                          the phone's user removes a file or a folder\n"
           "rename SERIAL PATH NAME [event=yes|no]\n"
           "                          the phone's user gives a file or a folder a new name\n"
           "list                      every device, its state and holder\n"
           "STATUS is one of notFound unavailable exclusiveAccess notPermitted notOpen noDevice\n"
           "notResponding timeout stalled aborted overrun badArgument error.";
}

std::string ServiceDevices::plug(const std::vector<std::string>& description) {
    // Public form of the plug command, for callers outside run; it returns the name the commands
    // will use for the new device.
    std::lock_guard guard(m_mutex);
    return plugLocked(description);
}

std::string ServiceDevices::plugLocked(const std::vector<std::string>& words) {
    auto device = std::make_unique<Device>();
    // Parsing comes first and may throw before anything changes. The device joins m_devices only
    // at the end, so a failed start or plug leaves nothing behind except the m_nextSerial values
    // it used up.
    device->description = DeviceDescription::parse(words);
    // A name counts as taken when it matches any device's serial number or command name. So a
    // generated serial never repeats an existing one, and a suffixed name never shadows a real
    // serial number.
    const auto taken = [&](const std::string& name) {
        return std::ranges::any_of(
            m_devices, [&](const auto& each) { return each->serialNumber == name || each->name == name; });
    };
    if (device->description.serialNumber) {
        device->serialNumber = *device->description.serialNumber;
    } else {
        do {
            char serial[24];
            // With m_nextSerial at 7, for example, the serial is SIM0000000007. The counter
            // advances on every try, including tries skipped as taken.
            std::snprintf(serial, sizeof serial, "SIM%010u", m_nextSerial++);
            device->serialNumber = serial;
        } while (taken(device->serialNumber));
    }
    // Phones of some makers all report one serial number; each such phone sits at a place of its own on the
    // bus, and the commands name the second one "<serial>#2".
    device->name = device->serialNumber;
    // For example, a third phone with serial R58N123 finds R58N123 and R58N123#2 taken and is
    // named R58N123#3.
    for (unsigned number = 2; taken(device->name); ++number) {
        device->name = device->serialNumber + "#" + std::to_string(number);
    }
    auto& identity = device->description.identity;
    // The identity that connectLocked later passes to plugPhone carries the final serial number,
    // whether given or generated.
    identity.serialNumber = device->serialNumber;
    if (device->description.kind == DeviceDescription::Kind::peer) {
        RealPeerOptions options;
        options.serialNumber = device->serialNumber;
        options.vendorID = identity.vendorID;
        options.productID = identity.productID;
        // Vendor and product names fall back to the RealPeerOptions defaults when the description
        // sets none.
        options.manufacturer = identity.vendorName.value_or(options.manufacturer);
        options.product = identity.productName.value_or(options.product);
        device->peer = RealPeer::start(*m_bus, options);
    } else {
        device->phone = std::make_shared<SimulatedPhone>();
        // The phone's default DeviceInfo is read, altered and written back, so fields the
        // description does not set keep the simulated phone's values. The event list is replaced
        // only when events= was given.
        auto info = device->phone->deviceInfo();
        info.serialNumber = device->serialNumber;
        info.manufacturer = identity.vendorName.value_or(info.manufacturer);
        info.model = identity.productName.value_or(info.model);
        if (device->description.events) {
            info.events = *device->description.events;
        }
        device->phone->setDeviceInfo(std::move(info));
        // The tree, link and access setting are all applied before connectLocked, so the phone is
        // complete by the time it is plugged onto the bus.
        DemoPhone::addSampleTree(*device->phone, device->description.videoSize);
        device->phone->setLink(device->description.link);
        device->phone->setAccessGranted(device->description.accessGranted);
        connectLocked(*device);
    }
    m_devices.push_back(std::move(device));
    return m_devices.back()->name;
}

void ServiceDevices::connectLocked(Device& device) {
    // A device already on the bus is refused. A peer plugs itself back in through plugAgain; a
    // phone gets a fresh place from plugPhone using its current identity, which is where a changed
    // mode takes effect.
    if (device.isPlugged()) {
        throw DescriptionError(device.name + " is plugged in already");
    }
    if (device.peer) {
        device.peer->plugAgain();
        return;
    }
    device.plugged = plugPhone(*m_bus, device.phone, device.description.identity);
}

void ServiceDevices::disconnectLocked(Device& device) {
    // A device that is not on the bus is refused. A peer unplugs itself; a phone is taken off the
    // bus by its device ID and then forgets its place.
    if (!device.isPlugged()) {
        throw DescriptionError(device.name + " is not plugged in");
    }
    if (device.peer) {
        device.peer->unplug();
        return;
    }
    m_bus->unplug(device.plugged->deviceID);
    device.plugged.reset();
}

ServiceDevices::Device& ServiceDevices::deviceLocked(std::string_view name) {
    // Matches the command name, not the serial number, so a second device sharing a serial is
    // reached only as SERIAL#2.
    for (const auto& device : m_devices) {
        if (device->name == name) {
            return *device;
        }
    }
    throw DescriptionError("no device is called " + std::string(name));
}

usb::RegistryEntryID ServiceDevices::mtpInterfaceLocked(Device& device) {
    const auto place = device.place();
    // Refused when the device is unplugged, lists no interfaces, or is in charge-only mode.
    if (!place || place->interfaceIDs.empty() ||
        device.description.identity.mode == PhoneUSBIdentity::Mode::chargeOnly) {
        throw DescriptionError(device.name + " shows no MTP interface now");
    }
    // Each device puts its MTP interface first.
    return place->interfaceIDs.front();
}

std::shared_ptr<SimulatedPhone> ServiceDevices::phone(std::string_view name) const {
    // Returns nullptr both for an unknown name and for a peer, which has no SimulatedPhone. The
    // shared pointer it returns stays usable after the lock is released.
    std::lock_guard guard(m_mutex);
    for (const auto& device : m_devices) {
        if (device->name == name) {
            return device->phone;
        }
    }
    return nullptr;
}

std::vector<std::string> ServiceDevices::names() const {
    // The names are copied under the lock, so the caller's vector is unaffected by later plugs.
    std::lock_guard guard(m_mutex);
    std::vector<std::string> names;
    for (const auto& device : m_devices) {
        names.push_back(device->name);
    }
    return names;
}

std::string ServiceDevices::listLocked() const {
    std::string text;
    for (const auto& device : m_devices) {
        // Each device gives one line, such as "R58N123#2 phone serial=R58N123 unplugged"; the
        // serial is shown only when it differs from the name.
        text += device->name + (device->peer ? " peer" : " phone");
        if (device->name != device->serialNumber) {
            text += " serial=" + device->serialNumber;
        }
        const auto place = device->place();
        if (!place) {
            text += " unplugged\n";
            continue;
        }
        text += device->description.identity.mode == PhoneUSBIdentity::Mode::fileTransfer ? " file-transfer"
                                                                                          : " charge-only";
        text += " device=" + hex(place->deviceID);
        // The interface and its holder appear only in file-transfer mode and when the bus lists an
        // interface. The holder is shown only when the bus's exclusive-owner property holds a
        // string.
        if (!place->interfaceIDs.empty() &&
            device->description.identity.mode == PhoneUSBIdentity::Mode::fileTransfer) {
            const auto interface = place->interfaceIDs.front();
            text += " interface=" + hex(interface);
            if (const auto owner = m_bus->property(interface, usb::exclusiveOwnerKey)) {
                if (const auto* holder = std::get_if<std::string>(&*owner)) {
                    text += " held by \"" + *holder + "\"";
                }
            }
        }
        text += "\n";
    }
    return text;
}

busservice::CommandOutcome ServiceDevices::run(const busservice::CommandWords& words) {
    try {
        // The guard lives inside the try block, so the lock is released before any handler builds
        // the failed outcome. Exceptions of other types pass on to the caller.
        std::lock_guard guard(m_mutex);
        // A phone that left the bus by itself (a disconnect fault) is unplugged for the commands too, so
        // that it can be plugged in again.
        const auto present = m_bus->matchingEntries(usb::deviceClassName);
        for (const auto& device : m_devices) {
            // Peers are skipped, because their place comes from the RealPeer itself.
            if (!device->peer && device->plugged && std::ranges::none_of(present, [&](const auto& entry) {
                    return entry.id == device->plugged->deviceID;
                })) {
                device->plugged.reset();
            }
        }
        return {true, runLocked(words)};
    } catch (const DescriptionError& error) {
        return {false, error.what()};
    } catch (const RealPeerError& error) {
        return {false, std::string("the peer did not start: ") + error.what()};
    } catch (const usb::USBError& error) {
        return {false, error.what()};
    }
}

std::string ServiceDevices::runLocked(const busservice::CommandWords& words) {
    if (words.empty() || words[0] == "help") {
        return std::string(commandHelp()) + "\n";
    }
    const auto& command = words[0];
    if (command == "list") {
        return listLocked();
    }
    if (command == "plug") {
        // The words after "plug" still start with the kind, which DeviceDescription::parse expects
        // as its first word.
        const auto serial = plugLocked({words.begin() + 1, words.end()});
        return "plugged " + serial + "\n";
    }
    constexpr std::string_view onOneDevice[] = {"unplug", "replug",  "mode", "access", "fault", "refuse-open",
                                                "hold",   "release", "add",  "remove", "rename"};
    // Every command left after help, list and plug must name one device as its second word.
    if (std::ranges::find(onOneDevice, command) == std::end(onOneDevice)) {
        throw DescriptionError("unknown command \"" + command + "\"; try help");
    }
    requireWords(words, 2, command + " SERIAL ...");
    // An unknown name throws here, before any command acts.
    Device& device = deviceLocked(words[1]);
    if (command == "unplug") {
        disconnectLocked(device);
        return "unplugged " + device.name + "\n";
    }
    if (command == "replug") {
        connectLocked(device);
        return "plugged " + device.name + " again\n";
    }
    if (command == "mode") {
        requireWords(words, 3, "mode SERIAL file-transfer|charge-only");
        if (device.peer) {
            throw DescriptionError("a peer stays in file transfer");
        }
        if (words[2] != "charge-only" && words[2] != "file-transfer") {
            throw DescriptionError("unknown mode \"" + words[2] + "\"");
        }
        const auto mode = words[2] == "charge-only" ? PhoneUSBIdentity::Mode::chargeOnly
                                                    : PhoneUSBIdentity::Mode::fileTransfer;
        // A phone that changes its USB mode leaves the bus and comes back as another configuration.
        if (device.isPlugged()) {
            disconnectLocked(device);
        }
        // The mode is stored before connectLocked plugs the phone with the new identity, so the
        // mode command also plugs in a phone that was unplugged.
        device.description.identity.mode = mode;
        connectLocked(device);
        return device.name + " is in " + words[2] + " mode\n";
    }
    if (command == "access") {
        requireWords(words, 3, "access SERIAL yes|no");
        // A peer has no phone pointer, so it gets the same usage error as a bad yes|no value.
        if (!device.phone || (words[2] != "yes" && words[2] != "no")) {
            throw DescriptionError("usage: access SERIAL yes|no, for a phone");
        }
        device.phone->setAccessGranted(words[2] == "yes");
        return device.name + (words[2] == "yes" ? " allows access\n" : " refuses access\n");
    }
    if (command == "fault") {
        requireWords(words, 3, "fault SERIAL timeout|stall|disconnect|STATUS [endpoint=N] [count=N]");
        TransferFault fault;
        if (words[2] == "timeout") {
            fault = TransferFault::timeout();
        } else if (words[2] == "stall") {
            fault = TransferFault::stall();
        } else if (words[2] == "disconnect") {
            fault = TransferFault::disconnect();
        } else if (const auto status = statusNamed(words[2])) {
            fault = TransferFault::fail(*status);
        } else {
            throw DescriptionError("unknown fault \"" + words[2] + "\"");
        }
        const auto given = settings(words, 3, {"endpoint", "count"});
        // The defaults are endpoint 0x81 and one transfer, so "fault S stall count=3" stalls the
        // next three transfers on 0x81.
        const auto endpoint = numberArgument(valueOr(given, "endpoint", "0x81"), "endpoint");
        const auto count = numberArgument(valueOr(given, "count", "1"), "count");
        // The byte check keeps the later cast to std::uint8_t from cutting the endpoint short.
        if (endpoint > 0xFF || count == 0) {
            throw DescriptionError("the endpoint is a byte and the count at least 1");
        }
        const auto interface = mtpInterfaceLocked(device);
        // A fault on an endpoint the interface does not have would wait for a transfer that never comes,
        // and the test that set it would take the device's carrying on for its answer to the fault.
        std::string known = "0x0";
        // The control endpoint is always accepted. The list quoted in the error starts with "0x0"
        // and then adds each endpoint address the bus reports for the interface.
        bool found = endpoint == usb::controlEndpoint;
        for (const auto& each : m_bus->endpoints(interface)) {
            known += ", " + hex(each.address);
            found = found || each.address == endpoint;
        }
        if (!found) {
            throw DescriptionError(device.name + " has no endpoint " + hex(endpoint) +
                                   "; its MTP interface has " + known);
        }
        m_bus->injectTransferFault(interface, static_cast<std::uint8_t>(endpoint), fault, count);
        return "the next " + std::to_string(count) + " transfers on endpoint " + hex(endpoint) + " of " +
               device.name + " meet " + words[2] + "\n";
    }
    if (command == "refuse-open") {
        requireWords(words, 3, "refuse-open SERIAL STATUS [count=N]");
        const auto status = statusNamed(words[2]);
        if (!status) {
            throw DescriptionError("unknown status \"" + words[2] + "\"");
        }
        // count defaults to 1, and no setting other than count is accepted.
        const auto count = numberArgument(valueOr(settings(words, 3, {"count"}), "count", "1"), "count");
        if (count == 0) {
            throw DescriptionError("the count is at least 1");
        }
        m_bus->refuseOpens(mtpInterfaceLocked(device), *status, count);
        return "the next " + std::to_string(count) + " opens of " + device.name + " fail with " + words[2] +
               "\n";
    }
    if (command == "add" || command == "remove" || command == "rename") {
        return changeOnPhoneLocked(device, words);
    }
    if (command == "hold") {
        requireWords(words, 4, "hold SERIAL PID NAME");
        const auto pid = numberArgument(words[2], "pid");
        // This range keeps the pid positive after the cast to std::int32_t below.
        if (pid == 0 || pid > 0x7FFFFFFF) {
            throw DescriptionError("the pid must be a positive 32-bit number");
        }
        std::string name = words[3];
        // The words after the name are joined with single spaces, so "hold S 312 some tool" gives
        // the holder name "some tool".
        for (std::size_t index = 4; index < words.size(); ++index) {
            name += " " + words[index];
        }
        const usb::ProcessIdentity holder{static_cast<std::int32_t>(pid), name};
        m_bus->holdExclusively(mtpInterfaceLocked(device), holder);
        return device.name + " is held by \"" + holder.ownerText() + "\"\n";
    }
    // What is left of the commands on one device: release.
    m_bus->releaseHold(mtpInterfaceLocked(device));
    return device.name + " is free of its foreign holder\n";
}

std::string ServiceDevices::changeOnPhoneLocked(Device& device, const busservice::CommandWords& words) {
    const auto& command = words[0];
    // rename takes both PATH and NAME, so its settings start one word later than those of add and
    // remove.
    const std::size_t operands = command == "rename" ? 4 : 3;
    requireWords(words, operands,
                 command == "rename" ? "rename SERIAL PATH NAME [event=yes|no]"
                 : command == "add"  ? "add SERIAL PATH [size=N] [event=yes|no]"
                                     : "remove SERIAL PATH [event=yes|no]");
    if (!device.phone) {
        throw DescriptionError(device.name + " is a peer: change the folder it serves instead");
    }
    SimulatedPhone& phone = *device.phone;
    const auto given = settings(words, operands, {"size", "event"});
    const auto event = valueOr(given, "event", "yes");
    if (event != "yes" && event != "no") {
        throw DescriptionError("event=" + event + " is neither yes nor no");
    }
    // Changes always go to the phone's first storage.
    const auto storages = phone.storages();
    if (storages.empty()) {
        throw DescriptionError(device.name + " has no storage");
    }
    const auto storage = storages.front().id;
    std::string path = words[2];
    // Leading slashes are dropped, then the path is split at its last '/'. "/DCIM/Camera/a.jpg"
    // gives folder "DCIM/Camera" and name "a.jpg", while "DCIM/" gives an empty name and is
    // refused.
    while (path.starts_with('/')) {
        path.erase(0, 1);
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        throw DescriptionError("\"" + words[2] + "\" names no file");
    }
    // What the phone would announce, when it announces such changes at all.
    std::optional<std::pair<corvane::PTPEventCode, std::vector<std::uint32_t>>> announcement;
    std::string done;
    if (command == "add") {
        if (phone.find(storage, path)) {
            throw DescriptionError(path + " is on " + device.name + " already");
        }
        // A top-level file goes under SimulatedPhone::root; otherwise addFolders supplies the
        // parent folder's handle.
        const auto parent = folder.empty() ? SimulatedPhone::root : phone.addFolders(storage, folder);
        // Without size=, the file is 4K, which is 4096 bytes.
        const auto bytes = parseSize(valueOr(given, "size", "4K"));
        const auto handle = phone.addGeneratedFile(storage, parent, name, bytes);
        announcement.emplace(corvane::PTPEventCode::objectAdded, std::vector<std::uint32_t>{handle});
        done = "added " + path + " (" + std::to_string(bytes) + " bytes) to " + device.name;
    } else {
        const auto handle = phone.find(storage, path);
        if (!handle) {
            throw DescriptionError(path + " is not on " + device.name);
        }
        if (command == "remove") {
            // The handle is read before the removal, and the removal event names that same handle.
            phone.removeObject(*handle);
            announcement.emplace(corvane::PTPEventCode::objectRemoved, std::vector<std::uint32_t>{*handle});
            done = "removed " + path + " from " + device.name;
        } else {
            const auto& to = words[3];
            // The new name is a single path component, so it may not be empty or contain '/'.
            if (to.empty() || to.find('/') != std::string::npos) {
                throw DescriptionError("\"" + to + "\" is not a name");
            }
            phone.renameObject(*handle, to);
            // A phone that lists ObjectInfoChanged says that; others say that the name property changed.
            constexpr std::uint32_t objectFileName = 0xDC07;
            // The choice follows the phone's current DeviceInfo event list, which events= in the
            // description may have set.
            const auto events = phone.deviceInfo().events;
            if (std::ranges::find(events, corvane::rawValue(corvane::PTPEventCode::objectInfoChanged)) !=
                events.end()) {
                announcement.emplace(corvane::PTPEventCode::objectInfoChanged,
                                     std::vector<std::uint32_t>{*handle});
            } else {
                announcement.emplace(corvane::PTPEventCode::objectPropChanged,
                                     std::vector<std::uint32_t>{*handle, objectFileName});
            }
            done = "renamed " + path + " to " + to + " on " + device.name;
        }
    }
    // With event=no, sendEvent is never called. When it is called, a false result is also reported
    // as the phone saying nothing.
    const bool announced =
        event == "yes" && announcement && phone.sendEvent(announcement->first, announcement->second);
    return done + (announced ? ", and the phone announced it\n" : ", and the phone said nothing\n");
}

} // namespace simulation
