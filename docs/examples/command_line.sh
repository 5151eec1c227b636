#!/usr/bin/env bash
# The command line on the example SBML model (run from the root of a clone).
set -euo pipefail

# What the model holds: species, parameters, reactions with their rate laws, outputs.
kavrel info examples/gene_expression.xml

# 500 trajectories to t = 200; the table shows the mRNA and the protein only.
kavrel simulate examples/gene_expression.xml --until 200 --trajectories 500 --seed 1 \
  --outputs M,P

# Every statistic at every sample time to a CSV file: time, M_mean, M_std, P_mean, ...
kavrel simulate examples/gene_expression.xml --until 200 --every 2 --seed 1 \
  --outputs M,P --output gene_expression.csv
head -3 gene_expression.csv
