#include "service/hub/process/launch.h"

#include "service/hub/process/adoption.h"
#include "service/hub/process/command_line.h"
#include "service/hub/process/image.h"
#include "service/hub/process/job.h"
#include "service/hub/process/pipe.h"
#include "win/path.h"
#include "win/proc_thread_attributes.h"
#include "win/process.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace service::hub::process {

using win::failed_call;

namespace {

struct Program {
    std::wstring application;
    std::wstring command_line;
    bool script = false;  // run by the interpreter
};

// The path that runs the verified file: its final path, every link on the
// way resolved, so that a link re-pointed since verification leads nowhere
// else. It loses the \\?\ prefix when it is short and names the same file
// without it (no final dot or blank, no device name), so that the child sees
// its own path in the usual form.
std::wstring launch_path_of(const std::wstring& final_path) {
    std::wstring plain = win::without_long_path_prefix(final_path);
    auto parsed = win::full_path(plain);
    if (parsed.ok() && parsed.value() == plain) return win::long_path_form(std::move(plain));
    return final_path;
}

StartStep<Program> program_for(const StartRequest& request, const VerifiedTarget& target) {
    std::wstring application = launch_path_of(target.final_path);
    auto command_line = command_line_for(request, target.kind, application);
    if (!command_line.ok()) return std::move(command_line.error());
    if (target.kind == TargetKind::Program) return Program{std::move(application), std::move(command_line.value())};
    // The script's command line names the interpreter; so does the
    // application name, so that no search decides which cmd.exe runs.
    auto system = win::system_directory();
    KESTOVA_RETURN_IF_FAILED(system);
    return Program{system.value() + L"\\cmd.exe", std::move(command_line.value()), true};
}

// The file that the child's image must be: the verified program, or for a
// script the system's interpreter.
StartStep<FileIdentity> expected_image(const Program& program, const VerifiedTarget& target) {
    if (!program.script) return target.identity;
    auto interpreter = open_attributes_only(program.application);
    KESTOVA_RETURN_IF_FAILED(interpreter);
    auto identity = file_identity(interpreter.value().get());
    KESTOVA_RETURN_IF_FAILED(identity);
    return identity.value();
}

// The child inherits only the handles its attribute list names, but a
// process created elsewhere in the service without such a list inherits
// every inheritable handle: while one launch's child-side handles exist, no
// other process may be created.
std::mutex& launch_lock() {
    static std::mutex lock;
    return lock;
}

// An inheritable duplicate of one of the service's standard handles, or an
// empty handle when the service has none (as under the service manager).
win::Result<win::OwnedHandle> inheritable_std_handle(DWORD which) {
    win::OwnedHandle duplicate;
    HANDLE own = GetStdHandle(which);
    if (!win::is_handle(own)) return duplicate;
    KESTOVA_RETURN_IF_FALSE(DuplicateHandle, GetCurrentProcess(), own, GetCurrentProcess(), duplicate.put(), 0, TRUE,
                            DUPLICATE_SAME_ACCESS);
    return duplicate;
}

struct ChildSide {
    win::OwnedHandle input;
    win::OwnedHandle output;
    win::OwnedHandle error;

    // The handles the child may inherit: those of its standard streams that
    // exist, and nothing else the service holds (a library's inheritable
    // socket included).
    std::vector<HANDLE> inherited() const {
        std::vector<HANDLE> handles;
        for (const win::OwnedHandle* handle : {&input, &output, &error}) {
            if (*handle) handles.push_back(handle->get());
        }
        return handles;
    }
};

// Where the program's imports are looked for: the system folder before the
// program's own, never a network share and never a file of low integrity.
// Windows 10 1607 and later.
constexpr DWORD64 ImageLoadMitigations = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON |
                                         PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON |
                                         PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_LOW_LABEL_ALWAYS_ON;

// The child's attribute list. `inherited`, `job` and `mitigations` must
// outlive it. The job list puts the child into its job before it exists as a
// process, so that no moment is left in which the service could end with a
// suspended child outside the job that kills it.
win::Result<win::ProcThreadAttributeList> child_attributes(std::vector<HANDLE>& inherited, HANDLE& job,
                                                           DWORD64* mitigations) {
    std::vector<win::ProcThreadAttribute> attributes = {
        {PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(), inherited.size() * sizeof(HANDLE)},
        {PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof(job)},
    };
    if (mitigations) attributes.push_back({PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, mitigations, sizeof(*mitigations)});
    return win::ProcThreadAttributeList::make(attributes);
}

// The suspended child's handles, owned from the moment CreateProcessW has
// returned them.
struct Created {
    win::OwnedHandle process;
    win::OwnedHandle thread;
};

constexpr DWORD ChildCreationFlags =
    CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS;

// CreateProcessW of the suspended child with the given attributes.
win::Result<Created> create_suspended(Program& program, const ChildSide& side,
                                      const win::ProcThreadAttributeList& attributes) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = side.input.get();
    startup.StartupInfo.hStdOutput = side.output.get();
    startup.StartupInfo.hStdError = side.error.get();
    startup.lpAttributeList = attributes.get();
    PROCESS_INFORMATION info{};
    // Suspended: the child runs no code of its own before its image has
    // been checked. Detached: its standard streams are the handles above, so
    // it gets no console, and no console host starts inside its job.
    KESTOVA_RETURN_IF_FALSE(CreateProcessW, program.application.c_str(), program.command_line.data(), nullptr, nullptr,
                            TRUE, ChildCreationFlags, nullptr, nullptr, &startup.StartupInfo, &info);
    return Created{win::OwnedHandle(info.hProcess), win::OwnedHandle(info.hThread)};
}

// Creates the child with the image-load mitigations, or without them where
// the system refuses that attribute: a system older than the policies
// rejects either the attribute list or CreateProcessW's parameters. The
// second attempt differs from the first by that attribute alone, so any
// other fault fails it the same way and is reported.
win::Result<Created> create_with_attributes(Program& program, const ChildSide& side, const Job& job) {
    std::vector<HANDLE> inherited = side.inherited();
    HANDLE job_handle = job.job.get();
    DWORD64 mitigations = ImageLoadMitigations;
    auto with_policy = child_attributes(inherited, job_handle, &mitigations);
    if (with_policy.ok()) {
        auto created = create_suspended(program, side, with_policy.value());
        if (created.ok() || created.error().code != ERROR_INVALID_PARAMETER) return created;
    }
    auto without_policy = child_attributes(inherited, job_handle, nullptr);
    if (!without_policy.ok()) return without_policy.error();
    return create_suspended(program, side, without_policy.value());
}

StartStep<ChildProcess> create_process(Program& program, Job job) {
    std::lock_guard lock(launch_lock());
    // Everything made for the child lives in this scope: its copies close as
    // soon as CreateProcessW has returned, so the service keeps no handle on
    // the child end of the pipe and capture sees the end of the stream when
    // the child (and whatever inherited from it) has gone.
    ChildSide side;
    auto input = inheritable_std_handle(STD_INPUT_HANDLE);
    KESTOVA_RETURN_IF_FAILED(input);
    side.input = std::move(input.value());
    auto output = inheritable_std_handle(STD_OUTPUT_HANDLE);
    KESTOVA_RETURN_IF_FAILED(output);
    side.output = std::move(output.value());
    auto pipe = create_error_pipe();
    KESTOVA_RETURN_IF_FAILED(pipe);
    ErrorPipe& error_pipe = pipe.value();
    side.error = std::move(error_pipe.write);

    auto created = create_with_attributes(program, side, job);
    // The pipe's service end closes with `pipe` (its last error kept).
    KESTOVA_RETURN_IF_FAILED(created);
    ChildProcess child;
    child.process = std::move(created.value().process);
    child.thread = std::move(created.value().thread);
    child.stderr_pipe = std::move(error_pipe.read);
    child.job = std::move(job);
    return child;
}

// A suspended process ends at once; the wait makes sure that it has gone
// before the failure is told.
void end_suspended(const ChildProcess& child) { static_cast<void>(win::terminate_and_wait(child.process.get(), 1)); }

// Resumes the suspended child when its image is the expected file. The file
// was named by a path, and a directory on it can change between the choice
// of that path and CreateProcessW; a child of any other file is ended
// before it has run.
StartStatus resume_if_expected(ChildProcess& child, const FileIdentity& expected) {
    StartStatus failure;
    auto image = process_image_identity(child.process.get());
    if (!image.ok()) {
        failure = as_start_failure(image.error());
    } else if (image.value() != expected) {
        failure = refusal(std::string(ImageMismatchText));
    } else if (ResumeThread(child.thread.get()) == static_cast<DWORD>(-1)) {
        failure = as_start_failure(failed_call("ResumeThread"));
    }
    if (failure) end_suspended(child);
    return failure;
}

void after(const LaunchRecording& recording, LaunchStep step) {
    if (recording.after_step) recording.after_step(step);
}

// The program can no longer be found again after its record was written:
// it ends with the service, as the job's kill-on-close makes it once no
// handle of the job is left in the child.
StartStatus keep_unrecorded(ChildProcess& child, const LaunchRecording& recording, const PlacedHandles& placed) {
    if (auto failed = keep_with_service(child.job)) {
        // Rather than a program that nobody can find again.
        end_job(child.job);
        forget_adoption_record(recording.store);
        return as_start_failure(*failed);
    }
    take_back_handles(child, placed);
    forget_adoption_record(recording.store);
    return std::nullopt;
}

// The child was created in its job, so every process it creates belongs to
// the job too. The record names it before the resume, while it has run none
// of its own code and cannot have ended; the job's handle placed in it then
// keeps the job open, so kill-on-close no longer ends it with the service,
// and the read end placed beside it keeps its standard error pipe open.
// The record becomes adoptable only once the child runs and the job lets it
// outlive the service: an instance that ends before that leaves a record
// that the next instance follows to end the child, never to adopt it. A
// child that cannot be recorded keeps kill-on-close and ends with the
// service.
// The record of the suspended child, and the handles placed in it.
// Nothing stays recorded or placed when a step fails.
base::Result<PlacedHandles, std::string> record_suspended(const ChildProcess& child, const LaunchRecording& recording) {
    if (auto failed = record_child(recording.store, child)) return std::move(*failed);
    after(recording, LaunchStep::Named);
    auto placed = place_handles(child);
    if (!placed.ok()) {
        forget_adoption_record(recording.store);
        return std::move(placed.error());
    }
    after(recording, LaunchStep::Placed);
    if (auto failed = record_placed_handles(recording.store, placed.value())) {
        take_back_handles(child, placed.value());
        forget_adoption_record(recording.store);
        return std::move(*failed);
    }
    after(recording, LaunchStep::Recorded);
    return placed.value();
}

StartStatus run_in_job(ChildProcess& child, const FileIdentity& expected, const LaunchRecording& recording,
                       std::optional<std::string>& unrecorded) {
    auto placed = record_suspended(child, recording);
    if (!placed.ok()) unrecorded = std::move(placed.error());
    // Copied while the child is still suspended: once it runs, nothing on
    // the way to the slot needs the heap.
    RecordStore record = recording.store;
    if (auto failed = resume_if_expected(child, expected)) {
        if (placed.ok()) forget_adoption_record(recording.store);
        return failed;
    }
    after(recording, LaunchStep::Resumed);
    if (!placed.ok()) return std::nullopt;
    if (auto failed = let_outlive_service(child.job)) {
        // Rather than a program that would die with the service.
        end_job(child.job);
        forget_adoption_record(recording.store);
        return as_start_failure(*failed);
    }
    after(recording, LaunchStep::Outlives);
    if (auto unmarked = mark_adoptable(recording.store)) {
        unrecorded = std::move(*unmarked);
        return keep_unrecorded(child, recording, placed.value());
    }
    child.record = std::move(record);
    after(recording, LaunchStep::Adoptable);
    return std::nullopt;
}

}  // namespace

LaunchResult launch_child(const StartRequest& request, VerifiedTarget target, const LaunchRecording& recording) {
    auto program = program_for(request, target);
    if (!program.ok()) return std::move(program.error());
    Program& run = program.value();
    auto expected = expected_image(run, target);
    if (!expected.ok()) return std::move(expected.error());
    auto job = create_job();
    KESTOVA_RETURN_IF_FAILED(job);
    auto created = create_process(run, std::move(job.value()));
    if (!created.ok()) return std::move(created.error());
    Launched result{std::move(created.value()), std::nullopt};
    ChildProcess& child = result.child;
    try {
        if (auto failed = run_in_job(child, expected.value(), recording, result.unrecorded)) return std::move(*failed);
    } catch (const std::bad_alloc&) {
        // A failure's text that cannot be put together for want of memory:
        // the child, resumed or not, would run on with nobody to stop it.
        end_job(child.job);
        throw;
    }
    // The interpreter opens a script by name each time it reads on: the
    // record keeps it held, so that it stays the verified file for as long
    // as the interpreter may read it. Otherwise the target's handles close
    // here: held until the child's image was mapped, the file and its
    // folders could not change between the hash and the launch.
    if (run.script) child.script = std::move(target.file);
    return result;
}

}  // namespace service::hub::process
