"""A model in one call, and the same kind of model built step by step."""

from kavrel import Model, Reaction

# In one call, which validates the whole model.
dimerisation = Model(
    compartments={"cell": 10.0},
    species={"A": 300, "D": 0},
    parameters={"k_f": 0.5, "k_r": 2.0},
    reactions=[
        Reaction("2 A -> D", "k_f / cell * A * (A - 1) / 2", id="association"),
        Reaction("D -> 2 A", "k_r * D", id="dissociation"),
    ],
    rules={"monomers_total": "A + 2 * D"},  # an output, and readable in rate laws
)
amounts = dimerisation.simulator().run(0.0, 5.0, 0.01)
assert (amounts @ [1.0, 2.0] == 300.0).all()  # A + 2 D is conserved
print(dimerisation.output_ids)  # ['A', 'D', 'monomers_total']

# Step by step: each add_* checks what it can alone and returns the element it added;
# validate() checks the names between elements.
gene = Model()
gene.add_compartment("nucleus", 1.5)
gene.add_species("G", 1, compartment="nucleus", boundary=True)
gene.add_species("M", 0, compartment="nucleus", concentration=True)
gene.add_parameter("k_m", 20.0)
gene.add_parameter("g_m", 1.0)
gene.add_reaction("G -> G + M", "k_m * G")  # gets the id R1
gene.add_reaction("M ->", "g_m * M * nucleus")  # M reads as a concentration here
gene.add_event("time >= 50", {"k_m": "0"}, id="silence")
gene.validate()
print(gene.reaction_ids, gene.output_ids)  # ['R1', 'R2'] ['G', 'M']

# A model is data: it round-trips through a JSON-safe dict (and pickles).
assert Model.from_dict(gene.to_dict()) == gene
