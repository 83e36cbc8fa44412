"""Making the "narvo" compression known to the workers of a Dask cluster.

A worker process has the compression once it has imported narvo. Either
register it on a client's workers (those running and those that join later):

    import narvo.dask
    narvo.dask.register(client)

or have each worker import narvo when it starts, with Dask's preload
setting: ``dask worker --preload narvo ...``, ``LocalCluster(preload=["narvo"])``
or ``distributed.worker.preload: [narvo]`` in the Dask configuration
(the variable DASK_DISTRIBUTED__WORKER__PRELOAD='["narvo"]').
"""

import narvo

__all__ = ["NarvoPlugin", "register"]

try:
    from distributed.diagnostics.plugin import WorkerPlugin as _WorkerPlugin
except ImportError:  # distributed is not installed: the plugin still pickles
    _WorkerPlugin = object


class NarvoPlugin(_WorkerPlugin):
    """A worker plugin that registers the "narvo" compression with fsspec
    in the worker's process (unpickling it there imports narvo already)."""

    name = "narvo"

    def setup(self, worker=None):
        """Registers the compression on the worker."""
        narvo.register_fsspec()


def register(client):
    """Registers the "narvo" compression on every worker of `client` (a
    distributed.Client), now and on workers that join later."""
    return client.register_worker_plugin(NarvoPlugin(), name=NarvoPlugin.name)
