# Sourced by the scripts that build: build_jobs prints how many compile jobs to run, one
# per core but no more than the memory available allows. A unity batch of the sanitizer
# build takes up to about 1.4 GB, so each job counts 1.5 GB of MemAvailable; at least
# one job runs.
build_jobs() {
  local cores per_job_kb available_kb by_memory
  cores=$(nproc)
  per_job_kb=$((1536 * 1024))
  available_kb=$(awk '/^MemAvailable:/ { print $2; exit }' /proc/meminfo 2>/dev/null || true)
  if [[ ! "$available_kb" =~ ^[0-9]+$ ]]; then
    echo "$cores"
    return
  fi
  by_memory=$((available_kb / per_job_kb))
  ((by_memory < 1)) && by_memory=1
  echo $((by_memory < cores ? by_memory : cores))
}
