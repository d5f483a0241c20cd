#!/usr/bin/env bash
# Snakemake's --cluster-status command: prints running, success or failed for
# a SLURM job id. It asks slurmctld (squeue), which keeps a finished job for
# MinJobAge (300 s by default), far longer than between two polls; it asks
# the accounting (sacct) only for a job that slurmctld no longer knows, so it
# works on clusters without accounting. A job killed by SLURM (time limit,
# memory, node failure, cancel) is failed. It always exits 0: Snakemake stops
# the whole run on a status command that fails, so when SLURM cannot be asked
# for now, the job is still running and the next poll asks again.
set -u
jobid=${1:?usage: status.sh JOBID}

state=$(squeue --noheader --states=all --jobs="$jobid" --format=%T 2>/dev/null | head -n 1)
if [ -z "$state" ]; then
    state=$(sacct --noheader --allocations --parsable2 --jobs="$jobid" --format=State 2>/dev/null | head -n 1)
    if [ -z "$state" ]; then
        if squeue --noheader --jobs="$jobid" 2>&1 | grep -q "Invalid job id"; then
            # Gone from slurmctld and no accounting to ask: it ended, and no one can tell how.
            echo "status.sh: job $jobid is unknown to SLURM" >&2
            echo failed
        else
            echo running
        fi
        exit 0
    fi
fi

case "${state%% *}" in
    COMPLETED) echo success ;;
    PENDING | CONFIGURING | RUNNING | COMPLETING | SUSPENDED | REQUEUED | REQUEUE_FED | REQUEUE_HOLD | \
        RESIZING | RESV_DEL_HOLD | SIGNALING | STAGE_OUT | STOPPED) echo running ;;
    *) echo failed ;;
esac
