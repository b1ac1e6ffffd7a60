/*
 * Compares the first 20 bytes of a downloaded file with those of the running program and refuses a
 * file built for another kind of machine. The running program serves as the measure, so no table
 * of supported machines has to be kept. Class and byte order are single bytes and are compared
 * first; type and machine are 16-bit fields, read in each file's own byte order. The first
 * difference decides the message.
 */
#include "update/program_format.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/posix/files.h"
#include "platform/posix/unique_fd.h"

namespace kiv::update::updater {

namespace posix = platform::posix;

namespace {

// The start of an ELF header, alike in 32- and 64-bit files: the
// identification, then the file's type and machine in its byte order.
constexpr std::size_t head_bytes = EI_NIDENT + 4;
using Head = std::array<unsigned char, head_bytes>;

// The head of the file at `fd`, or errno; a file too short for one is
// given as all zeros, which no ELF file starts with.
int read_head(int fd, Head& head) {
    head.fill(0);
    std::size_t done = 0;
    while (done < head.size()) {
        // Reading at explicit offsets neither depends on the descriptor's position nor moves it,
        // so a file that has just been written can be checked without a seek. Short reads are
        // carried on from `done`.
        const ssize_t n =
            ::pread(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        // The file ended before 20 bytes. What was read is cleared, so that a file holding little
        // more than the ELF magic is not taken for a program.
        if (n == 0) {
            head.fill(0);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

bool is_elf(const Head& head) {
    return std::memcmp(head.data(), ELFMAG, SELFMAG) == 0;
}

// A 16-bit field of the header in the file's own byte order.
std::uint16_t half(const Head& head, std::size_t at) {
    const unsigned a = head[at];
    const unsigned b = head[at + 1];
    // In a little-endian file the bytes 3E 00 give 0x003E, or 62, which is EM_X86_64; a big-endian
    // file stores the same value as 00 3E. A mark other than big-endian is read as little-endian.
    return static_cast<std::uint16_t>(head[EI_DATA] == ELFDATA2MSB ? a << 8 | b : b << 8 | a);
}

// The article is part of the phrase, as callers put it straight into a sentence before "program"
// or "one".
std::string class_name(unsigned char c) {
    switch (c) {
    case ELFCLASS32:
        return "a 32-bit";
    case ELFCLASS64:
        return "a 64-bit";
    }
    return "an ELF class " + std::to_string(c);
}

std::string order_name(unsigned char d) {
    switch (d) {
    case ELFDATA2LSB:
        return "a little-endian";
    case ELFDATA2MSB:
        return "a big-endian";
    }
    return "an ELF byte order " + std::to_string(d);
}

// The names serve the error message alone; a machine not listed is shown by its number and
// compared just the same.
std::string machine_name(std::uint16_t m) {
    switch (m) {
    case EM_386:
        return "x86";
    case EM_X86_64:
        return "x86-64";
    case EM_ARM:
        return "ARM";
    case EM_AARCH64:
        return "AArch64";
    case EM_RISCV:
        return "RISC-V";
    case EM_PPC:
        return "PowerPC";
    case EM_PPC64:
        return "64-bit PowerPC";
    case EM_S390:
        return "IBM Z";
    case EM_MIPS:
        return "MIPS";
    }
    return "ELF machine " + std::to_string(m);
}

} // namespace

base::Status check_runs_here(int fd) {
    Head own{};
    {
        // This link leads to the running image even after its file was renamed or deleted, so the
        // comparison does not depend on what now lies at the program's path.
        posix::UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        // `err` stays 0 when the file was read but is not ELF; the message then carries no system
        // error text.
        const int err = self ? read_head(self.get(), own) : errno;
        if (err != 0 || !is_elf(own)) {
            return base::fail("the running program's format cannot be read from /proc/self/exe" +
                              (err != 0 ? ": " + posix::os_error(err) : std::string()));
        }
    }
    Head got{};
    if (const int err = read_head(fd, got); err != 0) {
        return base::fail("the download could not be read: " + posix::os_error(err));
    }
    const std::string refused = "the downloaded file cannot run on this machine: ";
    if (!is_elf(got)) {
        return base::fail(refused + "it is not an ELF program");
    }
    if (got[EI_CLASS] != own[EI_CLASS]) {
        return base::fail(refused + "it is " + class_name(got[EI_CLASS]) +
                          " program, and this kiv is " + class_name(own[EI_CLASS]) + " one");
    }
    if (got[EI_DATA] != own[EI_DATA]) {
        return base::fail(refused + "it is " + order_name(got[EI_DATA]) +
                          " program, and this kiv is " + order_name(own[EI_DATA]) + " one");
    }
    const std::uint16_t type = half(got, EI_NIDENT);
    // Position-independent programs carry the type ET_DYN, so accepting ET_EXEC alone would turn
    // away ordinary builds. Object files and core dumps have other types and are refused.
    if (type != ET_EXEC && type != ET_DYN) {
        return base::fail(refused + "it is an ELF file of type " + std::to_string(type) +
                          ", not a program");
    }
    const std::uint16_t machine = half(got, EI_NIDENT + 2);
    const std::uint16_t own_machine = half(own, EI_NIDENT + 2);
    if (machine != own_machine) {
        return base::fail(refused + "it is built for " + machine_name(machine) +
                          ", and this kiv for " + machine_name(own_machine));
    }
    return {};
}

} // namespace kiv::update::updater
