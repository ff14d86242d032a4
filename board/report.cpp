// How a run ended, in words: the summary line, a fault in MIPS terms and the
// register dump that follows a fatal end.
#include <cstdio>
#include <string>

#include "board/board.hpp"
#include "board/mips_exception.hpp"

namespace board {

namespace {

// Always eight digits, zero-padded, so addresses line up and compare easily: 0x1f becomes
// 0x0000001f. With prefix and terminator that is 11 of the 16 characters.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

const char* access_words(access_kind a) {
    switch (a) {
    case access_kind::fetch: return "instruction fetch";
    case access_kind::load: return "load";
    case access_kind::store: return "store";
    case access_kind::cache: return "cache operation";
    case access_kind::none: break;
    }
    return "access";
}

// Why an address with a physical one behind it did not answer, or that
// nothing is there at all.
std::string unanswered(const fault& f) {
    // Works in physical addresses, so that one test finds RAM or the UART page whichever segment
    // was used: 0xa0001000 in kseg1 becomes 0x00001000. An address above kseg1, such as
    // 0xc0001000, is not masked and falls through to the last answer.
    const uint32_t a = f.address;
    // kseg0 and kseg1 drop their top three bits; kuseg comes here unmapped (under ERL) only.
    const uint32_t physical = a >= ram_base && a - ram_base < 2 * kseg_size ? a & (kseg_size - 1) : a;
    const bool unmapped_segment = a < kseg1_base + kseg_size;
    if (unmapped_segment && physical < ram_end - ram_base) {
        return "RAM answers through kseg0 only, at " + hex(ram_base) + ".." + hex(static_cast<uint32_t>(ram_end - 1));
    }
    // The subtraction is unsigned: an address below the page wraps to a huge value, so one
    // comparison checks both ends of the range.
    if (unmapped_segment && physical - (device_page - kseg1_base) < device_page_size) {
        // Fetches and cache operations are answered first, because pointing them to the kseg1
        // address would not help: the page has no code or cache lines there either.
        if (f.access == access_kind::fetch) {
            return "the UART page holds no code";
        }
        if (f.access == access_kind::cache) {
            return "the UART page has no cache lines";
        }
        // Keeps the offset within the page, so the message names the very register meant: an
        // access at offset 0x14 is sent to device_page + 0x14.
        return "the UART answers through kseg1 only, uncached, at " +
               hex(device_page + (physical & (device_page_size - 1)));
    }
    return "neither RAM nor the UART is there";
}

std::string exception_text(const fault& f) {
    // find returns null for a number outside its table; the text then reads "exception 99", with
    // no mnemonic in brackets later.
    const exception::name* n = exception::find(f.exception);
    std::string s = n ? n->what : "exception " + std::to_string(f.exception);
    // These four need the access kind spelled out: the load variants also cover instruction
    // fetches, so the name alone would not tell which it was.
    switch (f.exception) {
    case exception::address_error_load:
    case exception::address_error_store:
    case exception::tlb_load:
    case exception::tlb_store:
        s += std::string(" on ") + access_words(f.access);
        break;
    default:
        break;
    }
    if (n) {
        s += std::string(" (") + n->mnemonic + ")";
    }
    s += " at pc " + hex(f.pc);
    if (f.has_address) {
        s += ", BadVAddr " + hex(f.address);
    }
    // After a bad fetch the pc is merely where execution landed, so the jump that led there is the
    // useful clue. It is left out when no jump was recorded.
    if (f.access == access_kind::fetch && f.from.kind != jump_kind::none) {
        s += std::string(", reached by ") + jump_name(f.from.kind) + " at " + hex(f.from.pc);
    }
    if (f.exception == exception::tlb_load || f.exception == exception::tlb_store) {
        s += ": mapped through the TLB, which holds no entry on the board";
    }
    return s;
}

} // namespace

// The words must read well after "reached by" and "entered by", hence "falling through" and "a
// branch" beside the plain mnemonics. There is no default case, so a compiler that checks enum
// switches can point out a kind added without a name.
const char* jump_name(jump_kind k) {
    switch (k) {
    case jump_kind::none: return "nothing";
    case jump_kind::fall_through: return "falling through";
    case jump_kind::jr: return "jr";
    case jump_kind::jr_hb: return "jr.hb";
    case jump_kind::jalr: return "jalr";
    case jump_kind::jalr_hb: return "jalr.hb";
    case jump_kind::j: return "j";
    case jump_kind::jal: return "jal";
    case jump_kind::branch: return "a branch";
    case jump_kind::branch_link: return "a branch and link";
    case jump_kind::eret: return "eret";
    case jump_kind::deret: return "deret";
    }
    return "?";
}

const char* cp0_op_name(cp0_op op) {
    switch (op) {
    case cp0_op::none: return "none";
    case cp0_op::mtc0: return "mtc0";
    case cp0_op::mthc0: return "mthc0";
    case cp0_op::mttc0: return "mttc0";
    case cp0_op::di: return "di";
    case cp0_op::ei: return "ei";
    case cp0_op::eret: return "eret";
    case cp0_op::deret: return "deret";
    case cp0_op::tlbr: return "tlbr";
    case cp0_op::tlbwi: return "tlbwi";
    case cp0_op::tlbwr: return "tlbwr";
    case cp0_op::tlbp: return "tlbp";
    }
    return "?";
}

const char* barrier_name(barrier_kind k) {
    switch (k) {
    case barrier_kind::ehb: return "ehb";
    case barrier_kind::jr_hb: return "jr.hb";
    case barrier_kind::jalr_hb: return "jalr.hb";
    case barrier_kind::eret: return "eret";
    case barrier_kind::deret: return "deret";
    }
    return "?";
}

// Builds the sentence from the fields each kind fills in, so which fields matter depends on
// f.kind. Only the emulator and none kinds use f.what.
std::string describe_fault(const fault& f) {
    const std::string at_pc = " at pc " + hex(f.pc);
    switch (f.kind) {
    case fault_kind::device_access:
        return std::to_string(f.size) + "-byte device " + (f.access == access_kind::store ? "store to " : "load from ") +
               hex(f.address) + at_pc;
    case fault_kind::stale_fetch:
        // The address here is that of the cache line, while the pc is that of the fetch.
        return "stale instruction fetch from line " + hex(f.address) + at_pc +
               ": stored to since it was last written back and invalidated";
    case fault_kind::write_outside:
        return std::to_string(f.size) + "-byte store to " + hex(f.address) + at_pc +
               ", outside what the loader may write now";
    case fault_kind::unmapped:
        // The preposition follows the access: "store to", "cache operation for", "load from". The
        // jump is added for fetches only, and unanswered() closes with the reason.
        return std::string("bus error on ") + access_words(f.access) +
               (f.access == access_kind::store ? " to "
                : f.access == access_kind::cache ? " for "
                                                 : " from ") +
               hex(f.address) + at_pc +
               (f.access == access_kind::fetch && f.from.kind != jump_kind::none
                    ? std::string(", reached by ") + jump_name(f.from.kind) + " at " + hex(f.from.pc)
                    : std::string()) +
               ": " + unanswered(f);
    case fault_kind::exception:
        return exception_text(f);
    case fault_kind::self_boot:
        return "the kernel entry " + hex(f.pc) +
               " still holds the boot image as the firmware loaded it (nothing was unpacked there): "
               "the loader would start itself again, endlessly";
    case fault_kind::loader_reentry: {
        // Only a pc at which the loader would boot again is named, and any such pc other than
        // link_addr is called boot_main's entry. Whoever sets boots_again must therefore keep it
        // to those two addresses.
        const std::string entry = !f.boots_again                  ? std::string()
                                  : f.pc == memory_map::link_addr ? std::string(", start-up's entry")
                                                                  : std::string(", boot_main's entry");
        return "the kernel jumped back into the loader's image at pc " + hex(f.pc) + entry +
               (f.from.kind != jump_kind::none
                    ? std::string(", reached by ") + jump_name(f.from.kind) + " at " + hex(f.from.pc)
                    : std::string()) +
               ": the kernel never wrote there, so it would run what the loader left there" +
               (f.boots_again ? ", and the loader would boot again, endlessly" : "");
    }
    case fault_kind::emulator:
    case fault_kind::none:
        break;
    }
    return f.what;
}

std::string describe_registers(const registers& r) {
    // Indexed by register number, so the order is fixed by the architecture: t8 and t9 are 24 and
    // 25, after s7, not after t7.
    static const char* const names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
                                          "t0",   "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                          "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                          "t8",   "t9", "k0", "k1", "gp", "sp", "s8", "ra"};
    char line[128];
    std::snprintf(line, sizeof line, "%6s %08x  %6s %08x  %6s %08x  %6s %08x\n", "pc", r.pc, "hi", r.hi, "lo", r.lo,
                  "status", r.status);
    std::string s = line;
    // Eight rows of four under the pc row; the last starts at 28 and ends with i + 3 = 31. A row
    // takes 67 characters, well within line.
    for (int i = 0; i < 32; i += 4) {
        std::snprintf(line, sizeof line, "%6s %08x  %6s %08x  %6s %08x  %6s %08x\n", names[i], r.gpr[i],
                      names[i + 1], r.gpr[i + 1], names[i + 2], r.gpr[i + 2], names[i + 3], r.gpr[i + 3]);
        s += line;
    }
    return s;
}

std::string describe(const run_result& r) {
    std::string s;
    if (r.kernel.reached) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "kernel entered at 0x%08x a0=0x%08x a1=0x%08x a2=0x%08x a3=0x%08x sp=0x%08x",
                      r.kernel.pc, r.kernel.gpr[4], r.kernel.gpr[5], r.kernel.gpr[6], r.kernel.gpr[7],
                      r.kernel.gpr[29]);
        s = buf;
    }
    // Joins the parts with "; " but puts none in front of the first, since a run that never
    // reached the kernel starts with s empty.
    const auto then = [&s](const std::string& more) { s += s.empty() ? more : "; " + more; };
    // What the hand-off should not do, said where it happened.
    if (r.kernel.reached && r.kernel_jump.kind != jump_kind::jr) {
        // jr.hb is reported too: only jump_kind::jr passes without a remark.
        then(std::string("entered by ") + jump_name(r.kernel_jump.kind) + " at " + hex(r.kernel_jump.pc) +
             ", not a plain jr");
    }
    const cp0_write* first = nullptr;
    std::size_t loader_cp0 = 0;
    for (const cp0_write& w : r.cp0_writes) {
        // The order of the tests matters: the counter moves only for writes made in boot_main's
        // phase, so those of start-up and the kernel are neither counted nor named. Three such
        // writes give the first one's name and pc, then "and 2 more".
        if (w.when == phase::boot_main && loader_cp0++ == 0) {
            first = &w;
        }
    }
    if (first) {
        then(std::string("CP0 written after boot_main's entry: ") + cp0_op_name(first->op) + " at " + hex(first->pc) +
             (loader_cp0 > 1 ? " and " + std::to_string(loader_cp0 - 1) + " more" : std::string()));
    }
    switch (r.end) {
    case run_end::boot_main_entered:
        then("boot_main entered at " + hex(r.boot_main.pc) + " sp=" + hex(r.boot_main.gpr[29]));
        break;
    // Adds nothing, as the opening "kernel entered at" part has already said it.
    case run_end::kernel_entered:
        break;
    case run_end::halted:
        then(std::string(r.halted_in_kernel ? "kernel" : "loader") + " halted at " + hex(r.halt_pc));
        break;
    case run_end::error:
        // Takes the text as the run left it; describe_fault is not called here, so error.what must
        // already hold the full sentence.
        then("error: " + r.error.what);
        break;
    case run_end::instruction_limit:
        then("instruction limit reached at " + hex(r.end_pc));
        break;
    }
    // Appended without then(), so something must precede it: the other ends add their own part
    // above, and kernel_entered relies on kernel.reached being set. The cache count is the size of
    // the log, which may be less than what was executed once "(log full)" is shown.
    s += "; " + std::to_string(r.instructions) + " instructions, " + std::to_string(r.cache_ops.size()) +
         " cache operations" + (r.logs_truncated ? std::string(" (log full)") : std::string());
    return s;
}

} // namespace board
