"""The benchmark behind bench/run_bench.py: the programs it times and their layout, the Wine
runner, the parser of the driver's results, the host measurements, the report and the plot."""
